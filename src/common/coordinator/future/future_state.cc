#include "common/coordinator/future/future_state.h"

namespace plimb::tesk::common::coordinator::future::internal {

void ReportContinuationFailure(const char* what) noexcept {
  // Logged on coordinator_logger once the logging header is available.
  (void)what;
}

}  // namespace plimb::tesk::common::coordinator::future::internal
