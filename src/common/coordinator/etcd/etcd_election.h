// EtcdElection: the etcd back end's Election, over etcd's Election service.
// One object stands for one election name and one lease: Campaign enters that
// election under that lease; Proclaim, Resign and Leader act on a won
// leadership or any election; Observe follows the leader of any election name
// over one stream per name (etcd_election_observe.h).
//
// A campaign is never given up on an error: an attempt that fails (its
// deadline of kcampaign_timeout seconds ran out before the candidate led, etcd
// is unreachable, ...) is sent again 500 ms later, until the campaign is won,
// its lease is gone ("etcdserver: requested lease not found") or the token
// cannot be had. Proclaim, Resign and Leader are sent again while their error
// is worth a retry, after a short pause, as kCallRetry says for every unary
// etcd call (etcd_retry_rule.h).
//
// Threads: operations may be called from any thread. The election's own
// completion thread takes events off its queue and runs the election's own
// handlers, which never block and never run user code; the timer's thread
// runs the pauses and re-sends (campaign attempts, retries, observe
// re-openings). User code runs on a pool of two to four workers: every
// continuation attached to a returned future and every observe receiver. So a
// continuation or receiver may call the election's operations and wait for
// them (Resign(...).Get(), Leader(...).Get(), Observe of a new name): their
// results do not need a free worker, and a continuation attached to such a
// result, queued behind workers that all wait, is run by the worker that
// waits for it (common/executor/wait_rule.h), at any count of waiters.
//
// Ownership: the caller holds the election (NewElection returns a shared
// pointer); the election owns its stub, queue, threads, calls and observe
// streams. The destructor stops at once, whatever the network: it refuses new
// operations, stops the timer, cancels every call and stream and drains the
// queue, then lets the pool run what it was handed and stops it; operations
// still under way end with a broken promise ("Broken promise"), whose
// continuations run on the destroying thread (or on the completion thread, as
// it drains). Receivers and continuations are destroyed with no lock of the
// election held.
// REQUIRES for the destructor: it does not run on one of the election's own
// threads (a receiver or continuation that drops the last reference).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/election.h"
#include "common/coordinator/etcd/async_call_fwd.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/sharded_map.h"
// The constructor takes the service's generated stub: a class nested in the
// service's class, which only the generated header declares.
#include "kx_etcd/etcdserver/api/v3election/v3electionpb/v3election.grpc.pb.h"

namespace plimb::tesk::common {
class Executor;
class TimedExecutor;
}  // namespace plimb::tesk::common

namespace plimb::tesk::common::coordinator::etcd {

// The deadline, in seconds, of each campaign attempt; read afresh for every
// attempt, so a change applies to the next one. Nothing in the library
// writes it. A value of 0 or below sets no deadline: the attempt waits until
// the candidate leads or the call fails. A sum past the clock's end sets none
// either (CampaignDeadline).
extern int64_t kcampaign_timeout;

// The deadline of a campaign attempt sent at `now` with kcampaign_timeout =
// `seconds`: now + seconds, saturated; time_point::max() (none, for gRPC)
// when `seconds` <= 0 or the sum passes the clock's end. Pure; any thread.
std::chrono::system_clock::time_point CampaignDeadline(std::chrono::system_clock::time_point now,
                                                       int64_t seconds);

class ElectionObserve;

class EtcdElection final : public Election {
 public:
  using Stub = std::unique_ptr<v3electionpb::Election::Stub>;

  // Starts the pool, the timer and the completion thread.
  EtcdElection(Stub stub, std::shared_ptr<AuthToken> auth_token, const std::string& election_name,
               int64_t lease_id);
  ~EtcdElection() override;

  EtcdElection(const EtcdElection&) = delete;
  EtcdElection& operator=(const EtcdElection&) = delete;

  // Campaigns for the election given at construction under its lease with
  // `value`; the future is fulfilled once the campaign is won (its `leader` is
  // the key for Proclaim and Resign), or with the error that ended it.
  future::Future<CampaignResult> Campaign(const std::string& value) override;
  // Publishes `value` as the leader `leader`.
  future::Future<ProclaimResult> Proclaim(const LeaderKey& leader,
                                          const std::string& value) override;
  // Gives up the leadership `leader`.
  future::Future<ResignResult> Resign(const LeaderKey& leader) override;
  // The current leader of the election `name` (any name).
  future::Future<LeaderResult> Leader(const std::string& name) override;

  // Calls `callback` (on a pool thread) with every leader etcd reports for the
  // election `name`, one event at a time per name. The first Observe of a name opens its stream and waits
  // until it has started: clear when it runs, else the start's error (code 2
  // "grpc cq not ok.") while a replacement is already under way with the same
  // receivers. Later calls for the name join the stream at once. A stream that
  // fails is replaced, after a back-off while failures repeat, with all its
  // receivers. Refused with -1: "Observe already stop." once the destructor
  // has begun, "empty receiver" for an empty callback.
  Error Observe(const std::string& name, const ObserveCallback& callback) override;
  Error Observe(const std::string& name, const std::vector<ObserveCallback>& callbacks);

 private:
  using Window = AsyncCallWindow<v3electionpb::Election::Stub>;
  using CampaignHolder = AsyncResponse<v3electionpb::CampaignResponse, CampaignResult>;

  // Sends one campaign attempt as the call `call` (id `call_id`).
  void StartCampaign(std::shared_ptr<AsyncCall> call, uint64_t call_id,
                     const std::shared_ptr<CampaignHolder>& holder, const std::string& value);
  void OnCampaignDone(const std::shared_ptr<CampaignHolder>& holder, const std::string& value,
                      uint64_t trigger_key);
  void RetryCampaign(const std::shared_ptr<CampaignHolder>& holder, const std::string& value,
                     uint64_t trigger_key, const Error& failure);

  // A unary call (Proclaim, Resign, Leader) with its attempts, which all
  // fulfil one promise (etcd_election.cc).
  template <typename Request, typename Resp, typename Result>
  struct UnaryOp;
  // Starts `op`'s first attempt; its future, or a ready error.
  template <typename Op>
  auto CallUnary(std::shared_ptr<Op> op);
  // Sends `op` as the call `call` (id `call_id`), whose token is in place.
  template <typename Op>
  void SendUnary(const std::shared_ptr<Op>& op, std::shared_ptr<AsyncCall> call, uint64_t call_id);
  // Completion thread: an attempt of `op` ended.
  template <typename Op>
  void OnUnaryDone(const std::shared_ptr<Op>& op);
  // Timer thread: sends `op` again.
  template <typename Op>
  void RetryUnary(const std::shared_ptr<Op>& op, bool reset_token);

  // Fulfils `promise` (a future::Promise) so that its continuation (user
  // code) runs on the pool.
  template <typename Promise, typename T>
  void Fulfil(Promise& promise, T result);
  // Runs `task` on the pool (on this thread once the pool has stopped).
  void RunOnPool(std::function<void()> task);

  // Starts the stream of `observer`; `*started` is fulfilled by the start's
  // event. Failure of the token step: the error (the entry is dropped when
  // `drop_on_token_failure`, else a retry is scheduled).
  Error OpenObserveStream(const std::shared_ptr<ElectionObserve>& observer,
                          future::Future<LeaderResult>* started, bool drop_on_token_failure);
  void PostObserveRead(const std::shared_ptr<ElectionObserve>& observer);
  void OnObserveRead(const std::shared_ptr<ElectionObserve>& observer);
  // Replaces the stream of `failed`, after its back-off, unless it was
  // replaced already.
  void ScheduleObserveRetry(const std::shared_ptr<ElectionObserve>& failed);
  void ObserveRetry(const std::shared_ptr<ElectionObserve>& failed);

  void AsyncCompletionRPC();
  // The words of this object's completion loop.
  CompletionLoop Loop();

  const std::shared_ptr<AuthToken> auth_token_;
  const std::string election_name_;
  const int64_t lease_id_;
  const std::shared_ptr<Window> window_;  // stub, queue and call registry
  std::atomic<bool> stop_{false};

  // Observe streams by election name, at most one each; guarded by
  // observers_mutex_, which is never held while a receiver runs or a call
  // is waited for, nor while an observer (with its receivers) may be
  // released: entries leave the table into a local released after unlock.
  std::mutex observers_mutex_;
  std::map<std::string, std::shared_ptr<ElectionObserve>> observers_;

  // The completion handler of each campaign in progress, by the call id of its
  // first attempt (its trigger key). Holds the campaign's promise: cleared at
  // destruction, it breaks the promises of campaigns never won. A handler
  // leaves it by Take, so that a broken promise's continuations run outside
  // the map's lock.
  ShardedMap<uint64_t, std::function<void()>> trigger_funcs_;

  // The pool runs user code only; the timer runs its tasks on its own thread.
  std::unique_ptr<Executor> executor_;
  std::unique_ptr<TimedExecutor> timer_;
  std::thread completion_thread_;
};

}  // namespace plimb::tesk::common::coordinator::etcd
