#include "common/shared_spin_lock.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace plimb::tesk::common {

uint32_t SharedSpinLock::GetTid() {
  // 0 until the thread first asks.
  static thread_local uint32_t tid = 0;
  if (tid == 0) tid = static_cast<uint32_t>(::syscall(SYS_gettid));
  return tid;
}

}  // namespace plimb::tesk::common
