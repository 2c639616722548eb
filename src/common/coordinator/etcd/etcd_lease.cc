// EtcdLease: construction, shut-down, the completion loop and the unary
// operations. The keep-alive engine is in etcd_lease_keepalive.cc.
#include "common/coordinator/etcd/etcd_lease.h"

#include <string>
#include <utility>

#include "common/coordinator/etcd/async_call.h"
#include "common/coordinator/etcd/async_stream.h"
#include "common/coordinator/etcd/etcd_lease_keepalive.h"
#include "common/coordinator/etcd/etcd_retry.h"
#include "common/coordinator/etcd/etcd_util.h"
#include "common/coordinator/ready_future.h"
#include "common/executor/thread_name.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::etcd {

namespace {

// Codes that end a keep-alive: the first when the lease object is closed or destroyed, the second
// when a revoke of the lease has been answered. Receivers can tell the two cases apart by them.
constexpr int kLeaseClosed = 11903;
constexpr int kLeaseRevoked = 11905;

// The final result a keep-alive is given. It carries the lease id so that a receiver serving
// several leases knows which one ended.
LeaseKeepAliveResult EndResult(int code, const char* message, int64_t lease_id) {
  LeaseKeepAliveResult result;
  result.error = Error(code, message);
  result.id = lease_id;
  return result;
}

CompletionLoop LeaseLoop() {
  CompletionLoop loop;
  loop.thread_name = "etcd-lease-cq";
  loop.received = [](std::ostream& os, const CompletionEvent& event) {
    os << "call_id:" << event.call_id << ",ok:" << event.ok;
  };
  loop.no_callback = [](std::ostream& os, const CompletionEvent& event) {
    os << ",ok:" << event.ok << "call_id:" << event.call_id << ",no callback.";
  };
  return loop;
}

}  // namespace

// The threads start in the body, after the members in the initialiser list have been built,
// because their loops use the window, the token and the delivery thread through `this`. The
// destructor has to join all three before those members go.
EtcdLease::EtcdLease(std::unique_ptr<etcdserverpb::Lease::Stub> stub,
                     std::shared_ptr<AuthToken> token)
    : deliveries(DeliveryThread::Create("etcd-lease-cb")),
      window(std::make_shared<Window>(std::move(stub), LeaseLoop())),
      auth_token(std::move(token)) {
  TESK_LOG(coordinator_logger, info) << "this:" << this;
  completion_thread = std::thread([this] {
    SetCurrentThreadName("etcd-lease-cq");
    AsyncCompletionRPC();
  });
  schedule_thread = std::thread([this] {
    SetCurrentThreadName("etcd-lease-ka");
    KeepaliveSchedule();
  });
  expiry_thread = std::thread([this] {
    SetCurrentThreadName("etcd-lease-exp");
    KeepaliveCheckExpired();
  });
}

// The order matters. The schedule and expiry threads go first, so that neither works on the
// keep-alives while Close ends them. The completion thread is joined only after the window is shut
// down, since it must still deliver the cancelled calls. The delivery thread stops last because
// those events can produce further deliveries.
EtcdLease::~EtcdLease() {
  const std::thread::id self = std::this_thread::get_id();
  if (window->OnCompletionThread() || self == schedule_thread.get_id() ||
      self == expiry_thread.get_id()) {
    TESK_LOG(coordinator_logger, error)
        << "this:" << this << ", lease manager destroyed on its own thread (by a continuation "
        << "of its futures); it would wait for itself.";
    // The negated string literal is always false, so reaching this line always fails the check;
    // the text is there for the message.
    TESK_CHECK(!"lease manager destroyed on its own thread");
  }
  bool expected = false;
  // The exchange fails when Close ran earlier. That is no reason to stop: the threads still have
  // to be joined and the window shut down. The Close call below finds the flag set in any case and
  // logs its own warning.
  if (!is_stop.compare_exchange_strong(expected, true)) {
    TESK_LOG(coordinator_logger, warning) << "this:" << this << ", already stop.";
  }
  TESK_LOG(coordinator_logger, info) << "this:" << this;
  {
    // Looks empty but prevents a lost wake-up. A thread in PauseUnlessStopped tests the flag under
    // this mutex; taking it here after setting the flag means that the thread either sees the flag
    // or is already waiting when the notify comes. Without it the notify could fall between the
    // test and the wait, and the join would last a whole period.
    std::lock_guard<std::mutex> lock(stop_mutex);
  }
  stop_cond.notify_all();
  if (schedule_thread.joinable()) schedule_thread.join();
  if (expiry_thread.joinable()) expiry_thread.join();
  Close();
  // Keep-alives awaiting a revoke's answer end too, so that no stream is left
  // open while the queue drains.
  std::map<int64_t, RecordPtr> revoking;
  // Collected first and ended afterwards, so that no record is closed and the map is not changed
  // during the walk.
  closing_keepalives.ForEach([&revoking](int64_t lease_id, const RecordPtr& record) {
    revoking.emplace(lease_id, record);
  });
  for (const auto& [lease_id, record] : revoking) {
    // The result is not checked, unlike in Close. The revoke's handler keeps its own pointer to
    // the record and closes it as well when its cancelled call completes, so a record's Close has
    // to accept a second call.
    EraseIfSame(&closing_keepalives, lease_id, record);
    record->Close(EndResult(kLeaseClosed, "Lease close by user.", lease_id));
  }
  // Cancels what is still outstanding; the completion loop delivers every
  // remaining event, then ends.
  window->Shutdown();
  if (completion_thread.joinable()) completion_thread.join();
  // Last: what the completion loop ended is delivered, then the receivers go.
  deliveries->Stop();
}

// Ends every keep-alive and refuses new operations, but leaves the window open: calls already sent
// still complete normally until the destructor shuts it down. A repeated call only logs a warning
// and goes through the same steps, finding whatever is left; the returned Error is always the
// default one.
Error EtcdLease::Close() {
  bool expected = false;
  if (!is_stop.compare_exchange_strong(expected, true)) {
    TESK_LOG(coordinator_logger, warning) << "this:" << this << " already stopped.";
  }
  {
    // Pairs the flag with the waiters' mutex before the notify, as in the destructor.
    std::lock_guard<std::mutex> lock(stop_mutex);
  }
  stop_cond.notify_all();

  // Keep-alives with a request in flight end through that request.
  std::map<int64_t, ResponsePtr> inflight;
  inflight_keepalives.ForEach([&inflight](int64_t lease_id, const ResponsePtr& response) {
    inflight.emplace(lease_id, response);
  });
  for (const auto& [lease_id, response] : inflight) {
    // Taking the entry out decides who ends the request: if another thread has removed or replaced
    // it since the copy was made, the promise is no longer this loop's to fulfil.
    if (!EraseIfSame(&inflight_keepalives, lease_id, response)) continue;
    TESK_LOG(coordinator_logger, info) << "this=" << this << ", lease=" << lease_id;
    // Runs OnKeepAliveResponse here, which ends the lease's record.
    response->promise.SetResult(
        EndResult(kLeaseClosed, "Inflight lease close by user.", lease_id));
  }

  // Every other live keep-alive.
  std::map<int64_t, RecordPtr> live;
  // Copied only after the in-flight loop, so leases that ended there are not met again and each
  // receiver hears the message that fits its case.
  keepalives.ForEach([&live](int64_t lease_id, const RecordPtr& record) {
    live.emplace(lease_id, record);
  });
  for (const auto& [lease_id, record] : live) {
    if (!EraseIfSame(&keepalives, lease_id, record)) continue;
    TESK_LOG(coordinator_logger, info) << "this:" << this << ",lease:" << lease_id;
    record->Close(EndResult(kLeaseClosed, "Lease close by user.", lease_id));
  }
  // The receivers have heard the end when Close returns, unless they wait
  // for this thread: on the completion thread, whose events they may wait
  // for, and where the wait rule refuses the wait (on the delivery thread,
  // or on a thread that a running receiver waits for).
  if (!window->OnCompletionThread()) deliveries->Flush();
  return Error();
}

// Returns true when the whole period passed without a stop, so a loop can use it as its condition.
// It returns false at once if the stop flag is already set, and early if the flag is set during
// the wait; spurious wake-ups are absorbed by the predicate.
bool EtcdLease::PauseUnlessStopped(std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lock(stop_mutex);
  return !stop_cond.wait_for(lock, period, [this] { return is_stop.load(); });
}

void EtcdLease::AsyncCompletionRPC() {
  window->AsyncCompletionRPC();
  TESK_LOG(coordinator_logger, info) << "is_stop:" << is_stop.load() << ",this:" << this;
}

// --- unary operations ---

future::Future<LeaseGrantResult> EtcdLease::Grant(int64_t ttl) { return IssueGrant(ttl, 1); }

future::Future<LeaseRevokeResult> EtcdLease::Revoke(int64_t lease_id) {
  return IssueRevoke(lease_id, 1);
}

future::Future<LeaseTimeToLiveResult> EtcdLease::TimeToLive(int64_t lease_id) {
  return IssueTimeToLive(lease_id, 1);
}

future::Future<LeaseLeasesResult> EtcdLease::Leases() { return IssueLeases(1); }

// One attempt of a grant. Retries come through here as well, so the stop check also ends a chain
// of retries: after Close the next attempt returns code 1 instead of sending.
future::Future<LeaseGrantResult> EtcdLease::IssueGrant(int64_t ttl, int attempt) {
  if (is_stop.load()) {
    return ReadyError<LeaseGrantResult>(Error(1, "Grant operation not permitted"));
  }
  uint64_t call_id = 0;
  std::shared_ptr<AsyncCall> call = window->CreateCall(&call_id);
  future::Future<LeaseGrantResult> future;
  if (!AddTokenToContext(auth_token, &call->context, &future)) {
    // Nothing has been sent, so no event will clear this entry; the future already holds the token
    // step's error.
    window->RemoveCall(call_id, nullptr);
    return future;
  }
  TESK_LOG(coordinator_logger, info) << "call_id:" << call_id << ",ttl:" << ttl;
  auto response =
      NewResponse<etcdserverpb::LeaseGrantResponse, LeaseGrantResult>();
  future = response->promise.GetFuture();
  // etcd counts the lease's TTL from a moment between the send and the
  // answer: counted from the send, its deadline is never later than etcd's.
  const TimePoint sent = std::chrono::steady_clock::now();
  // The handler uses a raw `this`, which holds because the destructor joins the completion thread
  // before the members are destroyed. It is installed before StartUnary because the reply may
  // arrive at once.
  call->on_ok = [this, response, ttl, call_id, attempt, sent] {
    LeaseGrantResult result = util::FromEtcd(response->status, response->response);
    // Recorded before the promise is fulfilled, so a caller that acts on the grant finds the
    // deadline in place. It uses the TTL etcd granted, not the one requested: with 10 s granted
    // and an answer 2 s after the send, 8 s remain.
    if (!result.error && result.id != 0) {
      grant_deadlines.InsertOrAssign(result.id, DeadlineAfter(sent, result.ttl));
    }
    const auto retry_line = [call_id] { return "call id:" + std::to_string(call_id) + ",Grant retry."; };
    // A true answer means that the next attempt will fulfil this response's promise, so the
    // handler leaves without delivering anything.
    if (RetryLater(*window, *auth_token, result.error, attempt, retry_line, response, result,
                   [this, ttl, attempt] { return IssueGrant(ttl, attempt + 1); })) {
      return;
    }
    TESK_LOG(coordinator_logger, info) << "call id:" << call_id << ",Grant success.";
    response->promise.SetResult(std::move(result));
  };
  etcdserverpb::LeaseGrantRequest request;
  request.set_ttl(ttl);
  call->context.set_deadline(CallDeadline());
  window->StartUnary(call_id, call.get(), response.get(), &etcdserverpb::Lease::Stub::AsyncLeaseGrant,
                     request);
  return future;
}

// One attempt of a revoke. The keep-alive is touched only after the token step has succeeded, so a
// revoke that fails there leaves it running.
future::Future<LeaseRevokeResult> EtcdLease::IssueRevoke(int64_t lease_id, int attempt) {
  if (is_stop.load()) {
    return ReadyError<LeaseRevokeResult>(Error(1, "Revoke operation not permitted"));
  }
  uint64_t call_id = 0;
  std::shared_ptr<AsyncCall> call = window->CreateCall(&call_id);
  future::Future<LeaseRevokeResult> future;
  if (!AddTokenToContext(auth_token, &call->context, &future)) {
    window->RemoveCall(call_id, nullptr);
    return future;
  }
  TESK_LOG(coordinator_logger, info) << "call_id:" << call_id << ",lease:" << lease_id;
  // The engine no longer serves the lease; its keep-alive ends with the answer.
  grant_deadlines.Erase(lease_id);
  // Moves the record out of the live map before the request is sent. It is parked in
  // closing_keepalives so that the destructor can still find and end it if the answer has not
  // come. A retry normally finds no record here, because the first answer has already ended it.
  const RecordPtr record = keepalives.Take(lease_id).value_or(nullptr);
  if (record != nullptr) closing_keepalives.InsertOrAssign(lease_id, record);
  auto response =
      NewResponse<etcdserverpb::LeaseRevokeResponse, LeaseRevokeResult>();
  future = response->promise.GetFuture();
  call->on_ok = [this, response, lease_id, call_id, attempt, record] {
    // Done before the reply is examined: the keep-alive ends with the first answer, even an error
    // that leads to a retry. The erase compares the record, so an entry that another revoke of the
    // same lease has since put there stays.
    if (record != nullptr) {
      EraseIfSame(&closing_keepalives, lease_id, record);
      record->Close(EndResult(kLeaseRevoked, "Lease close by user revoke.", lease_id));
    }
    LeaseRevokeResult result = util::FromEtcd(response->status, response->response);
    const auto retry_line = [call_id] { return "call_id" + std::to_string(call_id) + ",Revoke retry."; };
    if (RetryLater(*window, *auth_token, result.error, attempt, retry_line, response, result,
                   [this, lease_id, attempt] { return IssueRevoke(lease_id, attempt + 1); })) {
      return;
    }
    TESK_LOG(coordinator_logger, info) << "call_id" << call_id << ",Revoke success.";
    response->promise.SetResult(std::move(result));
  };
  etcdserverpb::LeaseRevokeRequest request;
  request.set_id(lease_id);
  call->context.set_deadline(CallDeadline());
  window->StartUnary(call_id, call.get(), response.get(),
                     &etcdserverpb::Lease::Stub::AsyncLeaseRevoke, request);
  return future;
}

// One attempt of a time-to-live query. It only asks etcd: neither the recorded grant deadline nor
// the lease's keep-alive is read or changed.
future::Future<LeaseTimeToLiveResult> EtcdLease::IssueTimeToLive(int64_t lease_id, int attempt) {
  if (is_stop.load()) {
    return ReadyError<LeaseTimeToLiveResult>(Error(1, "TimeToLive operation not permitted"));
  }
  uint64_t call_id = 0;
  std::shared_ptr<AsyncCall> call = window->CreateCall(&call_id);
  future::Future<LeaseTimeToLiveResult> future;
  if (!AddTokenToContext(auth_token, &call->context, &future)) {
    window->RemoveCall(call_id, nullptr);
    return future;
  }
  TESK_LOG(coordinator_logger, info) << "call_id:" << call_id;
  auto response = NewResponse<etcdserverpb::LeaseTimeToLiveResponse, LeaseTimeToLiveResult>();
  future = response->promise.GetFuture();
  call->on_ok = [this, response, lease_id, call_id, attempt] {
    LeaseTimeToLiveResult result = util::FromEtcd(response->status, response->response);
    const auto retry_line = [call_id] {
      return "call_id:" + std::to_string(call_id) + ",TimeToLive retry.";
    };
    if (RetryLater(*window, *auth_token, result.error, attempt, retry_line, response, result,
                   [this, lease_id, attempt] { return IssueTimeToLive(lease_id, attempt + 1); })) {
      return;
    }
    TESK_LOG(coordinator_logger, info) << "call_id:" << call_id << "TimeToLive success.";
    response->promise.SetResult(std::move(result));
  };
  etcdserverpb::LeaseTimeToLiveRequest request;
  request.set_id(lease_id);
  call->context.set_deadline(CallDeadline());
  window->StartUnary(call_id, call.get(), response.get(),
                     &etcdserverpb::Lease::Stub::AsyncLeaseTimeToLive, request);
  return future;
}

// One attempt of listing the leases. The request has no fields to fill, so the attempt number is
// all a retry has to carry.
future::Future<LeaseLeasesResult> EtcdLease::IssueLeases(int attempt) {
  if (is_stop.load()) {
    return ReadyError<LeaseLeasesResult>(Error(1, "Leases operation not permitted"));
  }
  uint64_t call_id = 0;
  std::shared_ptr<AsyncCall> call = window->CreateCall(&call_id);
  future::Future<LeaseLeasesResult> future;
  if (!AddTokenToContext(auth_token, &call->context, &future)) {
    window->RemoveCall(call_id, nullptr);
    return future;
  }
  TESK_LOG(coordinator_logger, info) << "call_id:" << call_id;
  auto response =
      NewResponse<etcdserverpb::LeaseLeasesResponse, LeaseLeasesResult>();
  future = response->promise.GetFuture();
  call->on_ok = [this, response, call_id, attempt] {
    LeaseLeasesResult result = util::FromEtcd(response->status, response->response);
    const auto retry_line = [call_id] { return "call_id:" + std::to_string(call_id) + ",Leases retry."; };
    if (RetryLater(*window, *auth_token, result.error, attempt, retry_line, response, result,
                   [this, attempt] { return IssueLeases(attempt + 1); })) {
      return;
    }
    TESK_LOG(coordinator_logger, warning) << "call_id:" << call_id << ",Leases success.";
    response->promise.SetResult(std::move(result));
  };
  call->context.set_deadline(CallDeadline());
  window->StartUnary(call_id, call.get(), response.get(),
                     &etcdserverpb::Lease::Stub::AsyncLeaseLeases,
                     etcdserverpb::LeaseLeasesRequest());
  return future;
}

}  // namespace plimb::tesk::common::coordinator::etcd
