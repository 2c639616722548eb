/*
 * Supplies the thread id that lock() records as the owner.
 */
#include "common/shared_spin_lock.h"

#include "common/thread_id.h"

namespace plimb::tesk::common {

uint32_t SharedSpinLock::GetTid() { return static_cast<uint32_t>(sysutils::GetTid()); }

}  // namespace plimb::tesk::common
