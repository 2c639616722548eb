// EtcdLease: the lease manager of the etcd back end, the Lease of an
// EtcdClient, over etcd's Lease service. It has two halves that share the
// members below:
//   - the unary operations Grant, Revoke, TimeToLive and Leases (this file's
//     .cc): each returns a future at once and becomes one asynchronous call on
//     the manager's call window; a result worth a retry is issued again after
//     a pause, as etcd_retry.h says, and the caller's future gets the first
//     result that is not (or the last attempt's);
//   - the keep-alive engine (etcd_lease_keepalive.{h,cc}): KeepAlive renews a
//     lease about once a second over a keep-alive stream of its own, hands
//     every answer to the lease's receivers and tells them once when the lease
//     is lost (11904), revoked here (11905) or the manager closed (11903). A
//     broken stream is replaced on the schedule's next pass for as long as the
//     lease's deadline is ahead; so is a stream whose answer names another
//     lease (the answer is dropped with an error record: receivers only ever
//     hear of their own lease).
//
// Threads: callers' threads run the operations, Close and the destructor. The
// manager runs four threads of its own: the completion thread (every call's
// completion, answers, retries; no user code), the schedule thread (sends
// due keep-alives, retires unanswered ones), the expiry thread (retires
// leases past their deadline) and the delivery thread (delivery_thread.h,
// started with its first delivery), the only one that runs receivers: one at a time, each lease's results in order,
// with no lock of the manager held. A receiver may therefore call any
// operation of the manager, or of the client around it, and wait for its
// result (Revoke(...).Get(), Close, KeepAlive of another lease); while it
// runs, the other receivers wait. Receivers, and what they capture, are also
// released on the delivery thread. Continuations attached to the futures of
// the unary operations run there too, in turn with the receivers and in the
// order they were completed (or at once on the caller's thread, when the
// future is complete already), so they may wait for any result as well
// (common/executor/wait_rule.h); a Get elsewhere that waits for one of them
// waits for the delivery thread.
//
// Ownership: the client owns the manager. The window is shared with the calls
// in flight; `auth_token` with the client's other etcd objects; the delivery
// thread's queue with the keep-alive records.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/error.h"
#include "common/coordinator/etcd/async_call_fwd.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/etcd/delivery_thread.h"
#include "common/coordinator/future/future.h"
#include "common/coordinator/callbacks.h"
#include "common/coordinator/lease.h"
#include "common/coordinator/lease_results.h"
#include "common/sharded_map.h"
// The constructor takes the service's generated stub: a class nested in the
// service's class, which only the generated header declares.
#include "kx_etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"

namespace plimb::tesk::common::coordinator::etcd {

class EtcdLease final : public Lease {
 public:
  class LeaseKeepAlive;  // etcd_lease_keepalive.h
  using Window = AsyncCallWindow<etcdserverpb::Lease::Stub>;
  using KeepAliveStream = AsyncStream<etcdserverpb::Lease::Stub,
                                      etcdserverpb::LeaseKeepAliveRequest,
                                      etcdserverpb::LeaseKeepAliveResponse>;
  using KeepAliveResponse =
      AsyncResponse<etcdserverpb::LeaseKeepAliveResponse, LeaseKeepAliveResult>;
  using TimePoint = std::chrono::steady_clock::time_point;

  // Starts the three threads.
  EtcdLease(std::unique_ptr<etcdserverpb::Lease::Stub> stub, std::shared_ptr<AuthToken> token);
  // Stops (as Close), joins the engine's threads, shuts the window down and
  // drains it, joins the completion thread, then lets the delivery thread
  // deliver what is queued and joins it. On the delivery thread itself (a
  // receiver released the manager's owner) that thread is left to finish its
  // queue after the receiver returns.
  // REQUIRES: not called on the completion, schedule or expiry thread (not
  // from a continuation of the manager's futures): a failed check says so.
  ~EtcdLease() override;
  EtcdLease(const EtcdLease&) = delete;
  EtcdLease& operator=(const EtcdLease&) = delete;

  // After Close each is refused with a ready result: code 1 and
  // "<Operation> operation not permitted".
  future::Future<LeaseGrantResult> Grant(int64_t ttl) override;
  // Also ends the lease's keep-alive: its receivers get 11905 "Lease close by
  // user revoke." when the revoke's answer arrives, whatever it says.
  future::Future<LeaseRevokeResult> Revoke(int64_t lease_id) override;
  // The result never lists keys.
  future::Future<LeaseTimeToLiveResult> TimeToLive(int64_t lease_id) override;
  future::Future<LeaseLeasesResult> Leases() override;

  // Registers `receiver` for every later keep-alive result of `lease_id`; the
  // first receiver of a lease starts its keep-alive. Until the first answer
  // the lease counts as lost after the deadline its grant gave it (the
  // grant's send time + its answer's TTL, as DeadlineAfter counts), when
  // Grant of this manager made it and that deadline is known still (see
  // grant_deadlines); any other lease gets 60 s. Returns a clear Error once
  // registered; {-1, "empty receiver"} for an empty receiver; code 1 after
  // Close; the token's error when the stream of a new keep-alive cannot
  // carry a token.
  Error KeepAlive(int64_t lease_id, KeepAliveCallback receiver) override;
  // As above with the first deadline given: the lease counts as lost when no
  // answer has come by then. A lease that is kept alive already keeps its
  // deadline.
  Error KeepAlive(int64_t lease_id, KeepAliveCallback receiver, TimePoint deadline);

  // The deadline that an answer with `ttl` seconds gives a lease at `now`:
  // now + max(ttl - 2, 2) s, or now + ttl s for a ttl of 2 or less (in the
  // past for a negative one; the clock's end for one it cannot represent).
  static TimePoint DeadlineAfter(TimePoint now, int64_t ttl);

  // Stops the manager for good: later operations are refused; every
  // keep-alive ends, its receivers told 11903 ("Inflight lease close by user."
  // when a request was in flight, else "Lease close by user."). Returns once
  // they have been told, except where that wait would never end
  // (common/executor/wait_rule.h): from a receiver, from a thread that a
  // running receiver waits for (a watch callback, say), or from a
  // continuation on the completion thread; those deliveries then follow.
  // Always code 0.
  // REQUIRES: the caller holds nothing that a receiver waits for.
  Error Close() override;

 private:
  using RecordPtr = std::shared_ptr<LeaseKeepAlive>;
  using ResponsePtr = std::shared_ptr<KeepAliveResponse>;
  template <typename V>
  using LeaseMap = ShardedMap<int64_t, V>;

  // --- unary operations (etcd_lease.cc) ---
  future::Future<LeaseGrantResult> IssueGrant(int64_t ttl, int attempt);
  future::Future<LeaseRevokeResult> IssueRevoke(int64_t lease_id, int attempt);
  future::Future<LeaseTimeToLiveResult> IssueTimeToLive(int64_t lease_id, int attempt);
  future::Future<LeaseLeasesResult> IssueLeases(int attempt);
  // The completion loop: runs each event's callback until the queue is shut
  // down and drained.
  void AsyncCompletionRPC();
  // Sleeps `period` or until the manager stops; false once stopped.
  bool PauseUnlessStopped(std::chrono::milliseconds period);

  // --- keep-alive engine (etcd_lease_keepalive.cc) ---
  // Opens a new stream for `record` (its first, or after a broken one).
  // Returns the token's error when the stream cannot carry a token.
  Error OpenStream(const RecordPtr& record);
  void OnKeepAliveStreamCreated(const RecordPtr& record, const std::shared_ptr<KeepAliveStream>& stream,
                                uint64_t call_id);
  void OnKeepAliveStreamFailed(const RecordPtr& record, const std::shared_ptr<KeepAliveStream>& stream,
                               uint64_t call_id);
  // Due now, or at `time`.
  void ScheduleKeepAlive(int64_t lease_id, const RecordPtr& record);
  void ScheduleKeepAlive(int64_t lease_id, const TimePoint& time, const RecordPtr& record);
  void GetDueKeepAliveLeases(std::set<int64_t>* leases);
  void GetInflightKeepAliveLeases(std::vector<int64_t>* leases);
  // True when the record's deadline has passed; the record is then ended.
  bool LeaseIsExpired(const RecordPtr& record, int64_t lease_id);
  // One pass of the schedule thread: RetireUnansweredKeepAlives settles the
  // requests that went unanswered too long (retry on a new stream, or the
  // lease is lost past its deadline), then SendDueKeepAlives sends the
  // keep-alives that are due. `start` is the pass's start (PerfClock), for
  // ReportSlowPass's warning about a slow step.
  void KeepAliveLeases();
  void RetireUnansweredKeepAlives(uint64_t start);
  void SendDueKeepAlives(uint64_t start);
  void ReportSlowPass(uint64_t start, const char* what) const;
  void KeepaliveSchedule();  // body of the schedule thread
  void KeepaliveCheckExpired();  // body of the expiry thread
  // Sends one keep-alive request for `record` on its stream.
  void SendKeepAlive(int64_t lease_id, const RecordPtr& record,
                     const std::shared_ptr<KeepAliveStream>& stream);
  // Takes one answer (or failure) of a request in.
  void OnKeepAliveResponse(future::Future<LeaseKeepAliveResult> future, const RecordPtr& record,
                           int64_t lease_id, const std::shared_ptr<KeepAliveStream>& stream,
                           const KeepAliveResponse* response);
  // `stream` of `record` broke: gives it up and has the schedule open a new
  // one, or ends the record with `expired` when its deadline has passed (or
  // with 11903 when the manager stopped). Nothing happens when the record has
  // moved on from `stream` already.
  void RetryKeepAlive(const RecordPtr& record, const std::shared_ptr<KeepAliveStream>& stream,
                      LeaseKeepAliveResult expired);
  // Takes `record` out of `keepalives` (when it is still there) and closes it
  // with `result` for its receivers.
  void EndKeepAlive(const RecordPtr& record, const LeaseKeepAliveResult& result);
  // A new response holder whose promise sends the user's continuation to the
  // delivery thread.
  template <typename Resp, typename Result>
  std::shared_ptr<AsyncResponse<Resp, Result>> NewResponse() const {
    auto response = std::make_shared<AsyncResponse<Resp, Result>>();
    response->promise.SetContinuationQueue(deliveries);
    return response;
  }
  // A receiver that no record took is released on the delivery thread too.
  void ReleaseOnDeliveryThread(std::shared_ptr<const KeepAliveCallback> receiver);
  // Erases `lease_id` from `map` only while it still holds `value`; the
  // erased value is released outside the map's lock.
  template <typename V>
  static bool EraseIfSame(LeaseMap<V>* map, int64_t lease_id, const V& value);

  // Lock order: a record's mutex_, then its stream_mutex, then the delivery
  // thread's lock; schedule_mutex, then a record's timepoint_mutex. No map
  // lock is held while anything else is taken, except a record's timepoint
  // or inflight mutex. No lock is held while user code runs.
  const std::shared_ptr<DeliveryThread> deliveries;
  const std::shared_ptr<Window> window;
  const std::shared_ptr<AuthToken> auth_token;
  // The live keep-alive records, at most one per lease.
  LeaseMap<RecordPtr> keepalives;
  // Records that Revoke took out of `keepalives`, until the revoke's answer
  // (or Close) closes them.
  LeaseMap<RecordPtr> closing_keepalives;
  // The deadline each lease granted here has until its first keep-alive
  // answer (see KeepAlive). Filled by Grant's answers; left by Revoke, and by
  // the expiry thread a minute after the deadline (a KeepAlive after that
  // gets the 60 s of a lease granted elsewhere): a lease granted and never
  // kept alive nor revoked costs its entry no longer.
  LeaseMap<TimePoint> grant_deadlines;
  // The response holder of each lease's keep-alive request in flight.
  LeaseMap<ResponsePtr> inflight_keepalives;
  std::mutex schedule_mutex;  // guards schedule
  // When each lease's next keep-alive is due; equal times keep their order.
  std::multimap<TimePoint, int64_t> schedule;
  std::atomic<bool> is_stop{false};  // set once, by Close or the destructor
  std::mutex stop_mutex;  // pairs with stop_cond
  std::condition_variable stop_cond;  // wakes the engine's pauses at the stop
  std::thread completion_thread;
  std::thread schedule_thread;
  std::thread expiry_thread;
};

template <typename V>
bool EtcdLease::EraseIfSame(LeaseMap<V>* map, int64_t lease_id, const V& value) {
  return map->TakeIf(lease_id, [&value](const V& current) { return current == value; }).has_value();
}

}  // namespace plimb::tesk::common::coordinator::etcd
