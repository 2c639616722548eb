#include "common/executor/thread_name.h"

#include <pthread.h>

#include "common/executor/library_thread.h"

namespace plimb::tesk::common {

void SetCurrentThreadName(const std::string& name) {
  MarkLibraryThread();
  // A refused name (too long) leaves the old one; nothing depends on it.
  (void)pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace plimb::tesk::common
