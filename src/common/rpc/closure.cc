/*
 * Moves tasks into the runtime's worker pool, keeping closure.h independent of runtime.h.
 */
#include "common/rpc/closure.h"

#include <utility>

#include "common/rpc/runtime.h"

namespace plimb::tesk::rpc {

void RunInWorker(std::function<void()> task) { Runtime::Get().workers().Submit(std::move(task)); }

}  // namespace plimb::tesk::rpc
