// The retry rule of the etcd objects' unary calls, and the other facts their
// calls share: the 15 s deadline and the answer of a call refused because its
// object is shutting down.
//
// A completed call whose error is worth a retry (util::IsWorthRetry: a lost
// connection, or a refused token, which is reset first so the next attempt
// renews it) is issued again as a whole new call, as kCallRetry says
// (etcd_retry_rule.h: its attempts in all, and the pause before each re-issue,
// a grpc::Alarm on the object's own completion queue, so its completion
// thread never sleeps); the caller's future then receives the first result not
// worth a retry, or the last attempt's, through a chain of Then continuations.
//
// Threads: RetryLater and RunAfter run on the window's completion thread (in
// a completion handler); the re-issue runs there too, after the pause.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <grpcpp/alarm.h>
#include <grpcpp/support/status.h>

#include "common/coordinator/error.h"
#include "common/coordinator/etcd/async_call.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/etcd/etcd_retry_rule.h"
#include "common/coordinator/etcd/etcd_util.h"
#include "common/coordinator/future/future.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::etcd {

// The deadline of a unary key-value, transaction or lease call: now + 15 s.
inline std::chrono::system_clock::time_point CallDeadline() {
  return std::chrono::system_clock::now() + std::chrono::seconds(15);
}

// The error of a call that its object refused to start because it is shutting
// down (objects that cancel their outstanding calls then end them as
// CANCELLED, too).
inline Error ClosingError() {
  return Error(grpc::StatusCode::CANCELLED, "Cancelled: the etcd client is shutting down.");
}

// Runs `fire` on `window`'s completion thread once `delay` has passed, or, when
// the window refuses to start anything more (shutting down), `give_up` at
// once on this thread. During shut-down a pending pause still ends (it is not
// cancelled), and `fire` then finds the window closing (IsClosing).
template <typename Stub>
void RunAfter(AsyncCallWindow<Stub>& window, std::chrono::milliseconds delay,
              std::function<void()> fire, const std::function<void()>& give_up) {
  uint64_t call_id = 0;
  std::shared_ptr<AsyncCall> call = window.CreateCall(&call_id);
  // The record keeps the alarm until its event has been delivered.
  auto alarm = std::make_shared<grpc::Alarm>();
  call->on_ok = [alarm, fire = std::move(fire)] { fire(); };
  call->on_fail = give_up;  // a cancelled alarm
  const bool started = window.Start(call_id, [&] {
    alarm->Set(&window.cq, std::chrono::system_clock::now() + delay,
               AsyncCallWindow<Stub>::Tag(call_id));
  });
  if (!started) give_up();
}

// The retry rule, in a completion handler whose attempt number `attempt`
// (from 1) ended with `error`. Returns false, doing nothing, when the error is
// not worth a retry; also when no attempt is left (the caller then fulfils
// `holder` with the last result). Otherwise it logs `retry_line()` (a text,
// built only then) as a warning, resets the token on the token error and returns true: after the
// pause `issue_again` (returning the next attempt's future) runs, and that
// attempt's result reaches `holder->promise`; when the window begins to close
// (Drain or Shutdown) first, `holder` gets `last`.
// REQUIRES: `holder` points to an AsyncResponse whose promise is of Result.
template <typename Result, typename Stub, typename Line, typename Holder, typename Issue>
bool RetryLater(AsyncCallWindow<Stub>& window, AuthToken& token, const Error& error, int attempt,
                Line retry_line, const Holder& holder, const Result& last, Issue issue_again) {
  if (!util::IsWorthRetry(error)) return false;
  if (!kCallRetry.MayRetry(attempt)) {
    TESK_LOG(coordinator_logger, warning)
        << retry_line() << " gave up after " << attempt << " attempts";
    return false;
  }
  TESK_LOG(coordinator_logger, warning) << retry_line();
  if (util::IsAuthTokenError(error)) token.Reset();
  auto give_up = [holder, last] { holder->promise.SetResult(last); };
  RunAfter(
      window, kCallRetry.PauseAfter(attempt),
      [&window, holder, give_up, issue_again = std::move(issue_again)] {
        if (window.IsClosing()) {
          give_up();
          return;
        }
        future::internal::ThenInLibrary<Result>(
            issue_again(),
            [holder](future::Future<Result> next) { holder->promise.SetResult(next.Get()); });
      },
      give_up);
  return true;
}

}  // namespace plimb::tesk::common::coordinator::etcd
