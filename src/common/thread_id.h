// The calling thread's kernel thread id, as log records show it.
#ifndef COMMON_THREAD_ID_H_
#define COMMON_THREAD_ID_H_

#include <cstdint>

namespace plimb::tesk::common::sysutils {

// The calling thread's kernel thread id (gettid). Cached per thread: only the
// first call on a thread makes the system call. Any thread.
int32_t GetTid();

}  // namespace plimb::tesk::common::sysutils

#endif  // COMMON_THREAD_ID_H_
