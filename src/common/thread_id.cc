#include "common/thread_id.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace plimb::tesk::common::sysutils {

namespace {
thread_local int32_t cached_tid = 0;

// A forked child's only thread has a new id; the fork copied the parent
// thread's cache, so drop it.
const int reset_after_fork = ::pthread_atfork(nullptr, nullptr, [] { cached_tid = 0; });
}  // namespace

int32_t GetTid() {
  if (cached_tid > 0) return cached_tid;
  cached_tid = static_cast<int32_t>(::syscall(SYS_gettid));
  return cached_tid;
}

}  // namespace plimb::tesk::common::sysutils
