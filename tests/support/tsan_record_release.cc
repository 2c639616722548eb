// Linked into every test program of the ThreadSanitizer build, never into
// the library: it makes a synchronisation inside libboost_log.so visible.
//
// A Boost.Log record's reference count (record_view::public_data, its first
// member) is changed both by inline code compiled into our binaries, where
// ThreadSanitizer sees each decrement as the atomic it is, and inside
// libboost_log.so, which is not instrumented. When the file sink's feeding
// thread has written a record and dropped its reference, and the logging
// thread then drops the last one inside libboost_log, the acquire of that
// decrement is invisible, and the record's free there looks racy against the
// feeding thread's reads. Whoever drops the last reference calls
// public_data::destroy through the dynamic linker, from inside the library
// too; this definition, exported by the program, is found first, performs
// that acquire, then calls the library's own.
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdio>
#include <cstdlib>

namespace {

// boost::log::v2_mt_posix::record_view::public_data::destroy(public_data const*)
#define KX_RECORD_DATA_DESTROY "_ZN5boost3log11v2_mt_posix11record_view11public_data7destroyEPKS3_"

using DestroyFunction = void (*)(const void*);

DestroyFunction LibraryDestroy() {
  static const DestroyFunction destroy = [] {
    void* const found = ::dlsym(RTLD_NEXT, KX_RECORD_DATA_DESTROY);
    if (found == nullptr) {
      std::fprintf(stderr, "tsan_record_release: %s not found after the program\n",
                   KX_RECORD_DATA_DESTROY);
      std::abort();
    }
    return reinterpret_cast<DestroyFunction>(found);
  }();
  return destroy;
}

}  // namespace

extern "C" void KxDestroyRecordData(const void* data) __asm__(KX_RECORD_DATA_DESTROY);

// Runs on the thread that dropped the record's last reference.
extern "C" void KxDestroyRecordData(const void* data) {
  // The count is public_data's first member: its address is the record's.
  __tsan_acquire(const_cast<void*>(data));
  LibraryDestroy()(data);
}
