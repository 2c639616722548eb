/*
 * Runs election calls asynchronously: each goes out through window_, its end is handled on the
 * completion thread, and the result reaches the caller's future by way of the pool. A call to be
 * tried again waits on timer_, whose thread gets a token and sends it under a fresh call record.
 * Proclaim, Resign and Leader share one path with a bounded number of attempts; a campaign goes on
 * until it is won, its lease is gone, no token can be had or the election is destroyed.
 */
#include "common/coordinator/etcd/etcd_election.h"

#include <strings.h>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "common/coordinator/etcd/async_call.h"
#include "common/coordinator/etcd/etcd_deadline.h"
#include "common/coordinator/etcd/etcd_election_observe.h"
#include "common/coordinator/etcd/etcd_retry_rule.h"
#include "common/coordinator/etcd/etcd_util.h"
#include "common/coordinator/ready_future.h"
#include "common/executor/dynamic_executor.h"
#include "common/executor/executor.h"
#include "common/executor/timed_executor.h"
#include "common/executor/timed_executor_impl.h"
#include "common/executor/thread_name.h"
#include "tesk_log/outside_text.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::etcd {

// Seconds that one campaign attempt may wait, not the whole campaign: an expired attempt is sent
// again. It is read at each attempt, so a new value counts from the next one.
int64_t kcampaign_timeout = 3;

namespace {

using v3electionpb::CampaignRequest;
using v3electionpb::CampaignResponse;
using v3electionpb::LeaderRequest;
using v3electionpb::LeaderResponse;
using v3electionpb::ProclaimRequest;
using v3electionpb::ProclaimResponse;
using v3electionpb::ResignRequest;
using v3electionpb::ResignResponse;

// Counted from each attempt's own start, so a retried call can take longer in total.
constexpr auto kCallDeadline = std::chrono::seconds(15);
constexpr char kLeaseNotFound[] = "etcdserver: requested lease not found";

void SetLeader(const LeaderKey& leader, v3electionpb::LeaderKey* key) {
  key->set_name(leader.name);
  key->set_key(leader.key);
  key->set_rev(leader.rev);
  key->set_lease(leader.lease);
}

}  // namespace

std::chrono::system_clock::time_point CampaignDeadline(std::chrono::system_clock::time_point now,
                                                       int64_t seconds) {
  // 3 gives now + 3 s; 0 or -1 gives the clock's last moment, in practice no deadline. A value too
  // large for the clock reaches that same moment through the saturated sum.
  if (seconds <= 0) return std::chrono::system_clock::time_point::max();
  return AddSecondsSaturated<std::chrono::system_clock>(now, seconds);
}

// One Proclaim, Resign or Leader: its request, and the response holder that
// every attempt fills in turn and whose promise the last one fulfils. Held
// by the callback of the attempt outstanding or the timer task of the next.
template <typename Request, typename Resp, typename Result>
struct EtcdElection::UnaryOp {
  using Method = std::unique_ptr<grpc::ClientAsyncResponseReader<Resp>> (
      v3electionpb::Election::Stub::*)(grpc::ClientContext*, const Request&,
                                       grpc::CompletionQueue*);
  UnaryOp(const char* retry_record, Method method, Request request,
          std::function<void(uint64_t)> started, std::function<void(const Result&)> finished)
      : retry_record(retry_record),
        method(method),
        request(std::move(request)),
        started(std::move(started)),
        finished(std::move(finished)) {}

  const char* const retry_record;  // the warning record of a re-send
  const Method method;
  const Request request;
  const std::function<void(uint64_t call_id)> started;        // logs an attempt
  const std::function<void(const Result&)> finished;           // sees the result delivered
  int attempt = 1;      // the attempt outstanding, from 1
  Result last;          // the result of the last attempt, while a re-send waits
  AsyncResponse<Resp, Result> holder;
};

EtcdElection::EtcdElection(Stub stub, std::shared_ptr<AuthToken> auth_token,
                           const std::string& election_name, int64_t lease_id)
    : auth_token_(std::move(auth_token)),
      election_name_(election_name),
      lease_id_(lease_id),
      window_(std::make_shared<Window>(std::move(stub), Loop())) {
  executor_ = NewDynamicExecutor(2, 4);
  const int status = executor_->Start();
  TESK_CHECK(0 == status);
  // Its tasks run on its own thread: they are the election's own and must
  // not wait for a worker that user code holds.
  timer_ = NewTimer();
  timer_->Start();
  TESK_LOG(coordinator_logger, info) << "election_name:" << logger::Outside(election_name_)
                                     << ",lease_id:" << lease_id_ << ",this:" << this;
  // Started last, because the handlers it runs use executor_ and timer_.
  completion_thread_ = std::thread([this] {
    SetCurrentThreadName("etcd-elect-cq");
    AsyncCompletionRPC();
  });
}

EtcdElection::~EtcdElection() {
  // Set before anything is stopped, so that new calls get a ready error and a unary answer
  // arriving during the shutdown is delivered instead of being scheduled again.
  const bool was_stopped = stop_.exchange(true);
  TESK_LOG(coordinator_logger, info) << "stop:" << !was_stopped << ",this:" << this;
  // No pause or re-send runs from here on: tasks still waiting are dropped,
  // and with them the promises only they hold are broken.
  timer_->Stop();
  timer_->Join();
  // Cancels every outstanding call and observe stream (no round trip to
  // etcd); the loop drains their ends, whose handlers see stop_ set.
  window_->Shutdown();
  completion_thread_.join();
  // The pool runs what it was handed (continuations of results that came
  // before), then ends.
  executor_->Stop();
  // The pool ends after the completion thread, whose last handlers still hand it continuations.
  executor_->Join();
  // Released here, after the lock: receivers and broken campaigns'
  // continuations are user code.
  std::map<std::string, std::shared_ptr<ElectionObserve>> observers;
  {
    std::lock_guard<std::mutex> lock(observers_mutex_);
    observers.swap(observers_);
  }
  observers.clear();
  // An unfinished campaign's entry holds its promise through the stored handler, so dropping the
  // entries is what breaks those promises.
  trigger_funcs_.TakeAll();
}

void EtcdElection::AsyncCompletionRPC() { window_->AsyncCompletionRPC(); }

CompletionLoop EtcdElection::Loop() {
  // Called from the constructor's initialiser list, so it captures `this` without reading members.
  // The hooks stay valid because the destructor joins the completion thread before the members go.
  CompletionLoop loop;
  loop.thread_name = "etcd-elect-cq";
  loop.received = [this](std::ostream& os, const CompletionEvent& event) {
    os << "seq_no:" << event.call_id << ",ok:" << event.ok << ",stop:" << stop_.load()
       << ",this:" << this;
  };
  loop.no_callback = [](std::ostream& os, const CompletionEvent& event) {
    os << "ok:" << event.ok << ",call_id:" << event.call_id << ",no callback.";
  };
  return loop;
}

void EtcdElection::RunOnPool(std::function<void()> task) {
  // Shared, so that a refused task is still here to run.
  auto shared = std::make_shared<std::function<void()>>(std::move(task));
  // A false from DoExecute means refused; the task then runs here, on the calling thread, so a
  // continuation is not lost during shutdown.
  if (!executor_->DoExecute(__FILE__, __LINE__, [shared] { (*shared)(); })) (*shared)();
}

template <typename Promise, typename T>
void EtcdElection::Fulfil(Promise& promise, T result) {
  // Continuations are user code and may block. Run directly, they would hold up the completion or
  // timer thread, and with it the election's other calls.
  promise.SetResultElsewhere(std::move(result),
                             [this](std::function<void()> task) { RunOnPool(std::move(task)); });
}

// Returns without waiting for etcd's answer, but blocks the caller while a token is renewed. Once
// the first attempt is sent, the outcome arrives through holder->promise, however many attempts it
// takes.
future::Future<CampaignResult> EtcdElection::Campaign(const std::string& value) {
  if (stop_.load()) return ReadyError<CampaignResult>(Error(-1, "election stopped"));
  uint64_t id = 0;
  std::shared_ptr<AsyncCall> call = window_->CreateCall(&id);
  future::Future<CampaignResult> failed;
  if (!AddTokenToContext<CampaignResult>(auth_token_, &call->context, &failed)) {
    // No completion will come for a call that was never started, so its record has to be taken out
    // by hand.
    window_->RemoveCall(id, nullptr);
    TESK_LOG(coordinator_logger, error) << "auth token failed: call id=" << id;
    return failed;
  }
  TESK_LOG(coordinator_logger, info) << "Campaign request: call_id=" << id
                                     << " lease_id=" << lease_id_;
  auto holder = std::make_shared<CampaignHolder>();
  future::Future<CampaignResult> result = holder->promise.GetFuture();
  // The first call's id names the campaign for its whole life, while each retry gets a new call
  // id: a campaign begun as call 7 and sent again as call 12 is still entry 7.
  const uint64_t trigger_key = id;
  std::function<void()> handler = [this, holder, value, trigger_key] {
    OnCampaignDone(holder, value, trigger_key);
  };
  // Entered before the call starts, because the completion thread may handle the answer at once
  // and OnCampaignDone checks that the entry is there. This copy of the handler serves the
  // retries.
  const bool new_func_inserted = trigger_funcs_.Insert(trigger_key, handler);
  TESK_CHECK(new_func_inserted);
  call->on_ok = std::move(handler);
  StartCampaign(std::move(call), id, holder, value);
  return result;
}

void EtcdElection::StartCampaign(std::shared_ptr<AsyncCall> call, uint64_t call_id,
                                 const std::shared_ptr<CampaignHolder>& holder,
                                 const std::string& value) {
  CampaignRequest request;
  request.set_name(election_name_);
  request.set_lease(lease_id_);
  request.set_value(value);
  call->context.set_deadline(
      CampaignDeadline(std::chrono::system_clock::now(), kcampaign_timeout));
  // The holder is reused by each attempt, so what the previous one left, above all its error
  // status, is cleared first.
  holder->response.Clear();
  holder->status = grpc::Status();
  // Refused only while the election is being destroyed: the campaign's
  // promise is broken when trigger_funcs_ is cleared.
  window_->StartUnary(call_id, call.get(), holder.get(), &v3electionpb::Election::Stub::AsyncCampaign,
                      request);
}

// A win and a lost lease end the campaign: its entry is taken and the promise fulfilled. Other
// errors, an expired attempt included, leave the entry in place and schedule RetryCampaign.
void EtcdElection::OnCampaignDone(const std::shared_ptr<CampaignHolder>& holder,
                                  const std::string& value, uint64_t trigger_key) {
  CampaignResult result = util::FromEtcd(holder->status, holder->response);
  if (!result.error) {
    const bool ret_erase = trigger_funcs_.Take(trigger_key).has_value();
    TESK_CHECK(ret_erase);
    TESK_LOG(coordinator_logger, info) << "Campaign success: trigger_func_key=\"" << trigger_key
                                       << "\"";
    Fulfil(holder->promise, std::move(result));
    return;
  }
  // Without its lease the campaign can never be won: retrying would go on for
  // ever.
  if (strcasecmp(result.error.Message(), kLeaseNotFound) == 0) {
    TESK_LOG(coordinator_logger, error) << "Campaign failed: err=" << result.error
                                        << " election_name=" << logger::Outside(election_name_)
                                        << " lease_id=" << lease_id_;
    trigger_funcs_.Take(trigger_key);
    Fulfil(holder->promise, std::move(result));
    return;
  }
  // The pause runs on the timer, so that waiting campaigns hold no thread.
  Error failure = result.error;
  // The argument is 1 each time, so attempts are not counted and the pause does not depend on
  // them. If the stopped timer drops the task, the promise stays in trigger_funcs_ until the
  // destructor clears it.
  timer_->DoExecuteAt(__FILE__, __LINE__,
                      std::chrono::steady_clock::now() + kCampaignRetry.PauseAfter(1),
                      [this, holder, value, trigger_key, failure] {
                        RetryCampaign(holder, value, trigger_key, failure);
                      });
}

// Runs on the timer's thread, so a blocking token renewal here delays the other waiting retries. A
// new call record is needed because a gRPC client context serves one call only.
void EtcdElection::RetryCampaign(const std::shared_ptr<CampaignHolder>& holder,
                                 const std::string& value, uint64_t trigger_key,
                                 const Error& failure) {
  // The caller will see a broken promise: the entry stays and goes with the rest in the
  // destructor.
  if (stop_.load()) return;
  uint64_t id = 0;
  std::shared_ptr<AsyncCall> call = window_->CreateCall(&id);
  // Etcd holds a campaign's answer back until it is won, so an expired attempt is the ordinary
  // sign that someone else still leads. It is logged at debug level, other errors as warnings.
  if (strcasecmp(failure.Message(), "Deadline Exceeded") == 0) {
    TESK_LOG(coordinator_logger, debug)
        << "Campaign failed: err=" << failure << " campaign retry call_id=" << id
        << " trigger_func_key=" << trigger_key << " election_name="
        << logger::Outside(election_name_)
        << " lease_id=" << lease_id_;
  } else {
    TESK_LOG(coordinator_logger, warning)
        << "Campaign failed, error code:" << failure.Code() << ",error msg:"
        << logger::Outside(failure.Message())
        << ",campaign retry call_id:" << id << ",trigger_func_key:" << trigger_key
        << ",election_name:" << logger::Outside(election_name_) << ",lease_id:" << lease_id_;
  }
  // The caller already has its future, so a token error goes into the existing promise instead of
  // a new ready future, and it ends the campaign.
  const Error token_error = AddTokenToContextRetry<3>(auth_token_, &call->context);
  if (token_error) {
    CampaignResult result;
    result.error = token_error;
    Fulfil(holder->promise, std::move(result));
    TESK_LOG(coordinator_logger, error) << "auth token failed: retry call id=" << id;
    window_->RemoveCall(id, nullptr);
    trigger_funcs_.Take(trigger_key);
    return;
  }
  // Find has to leave the entry in place: a further retry needs it again, and a win checks that it
  // can still be taken.
  std::optional<std::function<void()>> handler = trigger_funcs_.Find(trigger_key);
  TESK_CHECK(handler.has_value());
  call->on_ok = std::move(*handler);
  StartCampaign(std::move(call), id, holder, value);
}

// The return type is deduced from the body, so this definition must stay ahead of Proclaim, Resign
// and Leader.
template <typename Op>
auto EtcdElection::CallUnary(std::shared_ptr<Op> op) {
  using Result = decltype(op->last);
  if (stop_.load()) return ReadyError<Result>(Error(-1, "election stopped"));
  uint64_t id = 0;
  std::shared_ptr<AsyncCall> call = window_->CreateCall(&id);
  future::Future<Result> failed;
  if (!AddTokenToContext<Result>(auth_token_, &call->context, &failed)) {
    window_->RemoveCall(id, nullptr);
    TESK_LOG(coordinator_logger, error) << "auto token failed: call id=" << id;
    return failed;
  }
  future::Future<Result> result = op->holder.promise.GetFuture();
  SendUnary(op, std::move(call), id);
  return result;
}

template <typename Op>
void EtcdElection::SendUnary(const std::shared_ptr<Op>& op, std::shared_ptr<AsyncCall> call,
                             uint64_t call_id) {
  op->started(call_id);
  op->holder.response.Clear();
  op->holder.status = grpc::Status();
  call->on_ok = [this, op] { OnUnaryDone(op); };
  call->context.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
  // Refused only while the election is being destroyed: the record goes, and
  // with the last hold on `op` its promise is broken.
  window_->StartUnary(call_id, call.get(), &op->holder, op->method, op->request);
}

template <typename Op>
void EtcdElection::OnUnaryDone(const std::shared_ptr<Op>& op) {
  auto done = util::FromEtcd(op->holder.status, op->holder.response);
  // Final when the error is not worth a retry, the attempts are used up or the election is
  // stopping; the caller then gets this attempt's result as it is.
  if (!util::IsWorthRetry(done.error) || !kCallRetry.MayRetry(op->attempt) || stop_.load()) {
    op->finished(done);
    Fulfil(op->holder.promise, std::move(done));
    return;
  }
  TESK_LOG(coordinator_logger, warning) << op->retry_record;
  // Read before `done` is moved into `last`. The pause, too, belongs to the attempt that just
  // failed: after attempt 1 it is PauseAfter(1), and only then does the count become 2.
  const bool reset_token = util::IsAuthTokenError(done.error);
  const auto pause = kCallRetry.PauseAfter(op->attempt);
  op->last = std::move(done);
  ++op->attempt;
  // The next attempt's result, or this one's when it cannot be sent, reaches
  // the promise.
  const uint64_t task =
      timer_->DoExecuteAt(__FILE__, __LINE__, std::chrono::steady_clock::now() + pause,
                          [this, op, reset_token] { RetryUnary(op, reset_token); });
  // 0 means that the timer took no task. Only then may `last` be touched here, as an accepted task
  // may already be running on the timer's thread.
  if (task == 0) Fulfil(op->holder.promise, std::move(op->last));
}

template <typename Op>
void EtcdElection::RetryUnary(const std::shared_ptr<Op>& op, bool reset_token) {
  // Comes before the token step below, which could otherwise put the refused token from the cache
  // on the new attempt as well.
  if (reset_token) auth_token_->Reset();
  // Unlike a stopped campaign, whose promise is left to break, this call has a result to give: the
  // last attempt's error.
  if (stop_.load()) {
    Fulfil(op->holder.promise, std::move(op->last));
    return;
  }
  uint64_t id = 0;
  std::shared_ptr<AsyncCall> call = window_->CreateCall(&id);
  const Error token_error = AddTokenToContextRetry<3>(auth_token_, &call->context);
  if (token_error) {
    window_->RemoveCall(id, nullptr);
    TESK_LOG(coordinator_logger, error) << "auto token failed: call id=" << id;
    decltype(op->last) failed;
    failed.error = token_error;
    Fulfil(op->holder.promise, std::move(failed));
    return;
  }
  SendUnary(op, std::move(call), id);
}

future::Future<ProclaimResult> EtcdElection::Proclaim(const LeaderKey& leader,
                                                      const std::string& value) {
  ProclaimRequest request;
  SetLeader(leader, request.mutable_leader());
  request.set_value(value);
  return CallUnary(std::make_shared<UnaryOp<ProclaimRequest, ProclaimResponse, ProclaimResult>>(
      "Proclaim retry.", &v3electionpb::Election::Stub::AsyncProclaim, std::move(request),
      [](uint64_t id) { TESK_LOG(coordinator_logger, info) << "call_id=" << id; },
      [](const ProclaimResult& result) {
        if (!result.error) {
          TESK_LOG(coordinator_logger, info) << "Proclaim success.";
        } else {
          TESK_LOG(coordinator_logger, warning) << "Proclaim err=" << result.error;
        }
      }));
}

future::Future<ResignResult> EtcdElection::Resign(const LeaderKey& leader) {
  ResignRequest request;
  SetLeader(leader, request.mutable_leader());
  // `leader` is captured by value because the logging runs again at each retry, when the caller's
  // object may be gone.
  return CallUnary(std::make_shared<UnaryOp<ResignRequest, ResignResponse, ResignResult>>(
      "Resign retry.", &v3electionpb::Election::Stub::AsyncResign, std::move(request),
      [leader](uint64_t id) {
        TESK_LOG(coordinator_logger, info) << "call_id=" << id << ", name="
                                           << logger::Outside(leader.name)
                                           << ", key=" << logger::Outside(leader.key)
                                           << ", lease=" << leader.lease;
      },
      [](const ResignResult&) {}));
}

future::Future<LeaderResult> EtcdElection::Leader(const std::string& name) {
  LeaderRequest request;
  request.set_name(name);
  return CallUnary(std::make_shared<UnaryOp<LeaderRequest, LeaderResponse, LeaderResult>>(
      "Leader retry.", &v3electionpb::Election::Stub::AsyncLeader, std::move(request),
      [name](uint64_t id) {
        TESK_LOG(coordinator_logger, info) << "call_id=" << id << " name=" << logger::Outside(name);
      },
      [](const LeaderResult&) {}));
}

}  // namespace plimb::tesk::common::coordinator::etcd
