#include "common/coordinator/future/future.h"

#include "tesk_log/outside_text.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::future::internal {

void ReportContinuationFailure(const char* what) noexcept {
  try {
    TESK_LOG(coordinator_logger, error) << "continuation of a future threw: "
                                        << logger::Outside(what);
  } catch (...) {
    // Logging failed too; the completion goes on regardless.
  }
}

namespace {
thread_local const std::shared_ptr<ContinuationQueue>* current_sink = nullptr;
}  // namespace

const std::shared_ptr<ContinuationQueue>* CurrentContinuationSink() { return current_sink; }

ScopedContinuationSink::ScopedContinuationSink(const std::shared_ptr<ContinuationQueue>& sink)
    : previous_(current_sink) {
  current_sink = &sink;
}

ScopedContinuationSink::~ScopedContinuationSink() { current_sink = previous_; }

SpinWait& ThreadSpinWait() {
  // As long as the transport's synchronous callers look (rpc client_call.cc).
  thread_local SpinWait spin(std::chrono::microseconds(50));
  return spin;
}

}  // namespace plimb::tesk::common::coordinator::future::internal
