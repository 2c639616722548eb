#include "common/coordinator/etcd/etcd_election.h"

#include <strings.h>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "common/coordinator/etcd/async_call.h"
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

constexpr auto kCallDeadline = std::chrono::seconds(15);
constexpr char kLeaseNotFound[] = "etcdserver: requested lease not found";

void SetLeader(const LeaderKey& leader, v3electionpb::LeaderKey* key) {
  key->set_name(leader.name);
  key->set_key(leader.key);
  key->set_rev(leader.rev);
  key->set_lease(leader.lease);
}

}  // namespace

EtcdElection::EtcdElection(Stub stub, std::shared_ptr<AuthToken> auth_token,
                           const std::string& election_name, int64_t lease_id)
    : auth_token_(std::move(auth_token)),
      election_name_(election_name),
      lease_id_(lease_id),
      window_(std::make_shared<Window>(std::move(stub), Loop())) {
  executor_ = NewDynamicExecutor(2, 4);
  const int status = executor_->Start();
  TESK_CHECK(0 == status);
  timer_ = NewTimer(executor_.get());
  timer_->Start();
  TESK_LOG(coordinator_logger, info) << "election_name:" << logger::Outside(election_name_)
                                     << ",lease_id:" << lease_id_ << ",this:" << this;
  completion_thread_ = std::thread([this] {
    SetCurrentThreadName("etcd-elect-cq");
    AsyncCompletionRPC();
  });
}

EtcdElection::~EtcdElection() {
  const bool was_stopped = stop_.exchange(true);
  TESK_LOG(coordinator_logger, info) << "stop:" << !was_stopped << ",this:" << this;
  // No handler, pause or retry runs from here on: tasks still queued are
  // dropped, and with them the promises they hold are broken.
  timer_->Stop();
  executor_->Stop();
  timer_->Join();
  executor_->Join();
  // Cancels every outstanding call and observe stream (no round trip to
  // etcd); the loop drains their ends, handing them to a stopped pool.
  window_->Shutdown();
  completion_thread_.join();
  {
    std::lock_guard<std::mutex> lock(observers_mutex_);
    observers_.clear();
  }
  trigger_funcs_.TakeAll();
}

void EtcdElection::AsyncCompletionRPC() { window_->AsyncCompletionRPC(); }

CompletionLoop EtcdElection::Loop() {
  CompletionLoop loop;
  loop.received = [this](std::ostream& os, const CompletionEvent& event) {
    os << "seq_no:" << event.call_id << ",ok:" << event.ok << ",stop:" << stop_.load()
       << ",this:" << this;
  };
  // The completion thread runs no callback itself.
  loop.dispatch = [this](CompletionEvent&& event) {
    executor_->DoExecute(__FILE__, __LINE__,
                         [ok = event.ok, call_id = event.call_id, call = std::move(event.call)] {
                           if (!call->Complete(ok)) {
                             TESK_LOG(coordinator_logger, error)
                                 << "ok:" << ok << ",call_id:" << call_id << ",no callback.";
                             TESK_CHECK(!"no callback");
                           }
                         });
  };
  return loop;
}

future::Future<CampaignResult> EtcdElection::Campaign(const std::string& value) {
  if (stop_.load()) return ReadyError<CampaignResult>(Error(-1, "election stopped"));
  uint64_t id = 0;
  std::shared_ptr<AsyncCall> call = window_->CreateCall(&id);
  future::Future<CampaignResult> failed;
  if (!AddTokenToContext<CampaignResult>(auth_token_, &call->context, &failed)) {
    window_->RemoveCall(id, nullptr);
    TESK_LOG(coordinator_logger, error) << "auth token failed: call id=" << id;
    return failed;
  }
  TESK_LOG(coordinator_logger, info) << "Campaign request: call_id=" << id
                                     << " lease_id=" << lease_id_;
  auto holder = std::make_shared<CampaignHolder>();
  future::Future<CampaignResult> result = holder->promise.GetFuture();
  const uint64_t trigger_key = id;
  std::function<void()> handler = [this, holder, value, trigger_key] {
    OnCampaignDone(holder, value, trigger_key);
  };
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
  call->context.set_deadline(std::chrono::system_clock::now() +
                             std::chrono::seconds(kcampaign_timeout));
  holder->response.Clear();
  holder->status = grpc::Status();
  // Refused only while the election is being destroyed: the campaign's
  // promise is broken when trigger_funcs_ is cleared.
  window_->StartUnary(call_id, call.get(), holder.get(), &v3electionpb::Election::Stub::AsyncCampaign,
                      request);
}

void EtcdElection::OnCampaignDone(const std::shared_ptr<CampaignHolder>& holder,
                                  const std::string& value, uint64_t trigger_key) {
  CampaignResult result = util::FromEtcd(holder->status, holder->response);
  if (!result.error) {
    const bool ret_erase = trigger_funcs_.Take(trigger_key).has_value();
    TESK_CHECK(ret_erase);
    TESK_LOG(coordinator_logger, info) << "Campaign success: trigger_func_key=\"" << trigger_key
                                       << "\"";
    holder->promise.SetResult(std::move(result));
    return;
  }
  // Without its lease the campaign can never be won: retrying would go on for
  // ever.
  if (strcasecmp(result.error.Message(), kLeaseNotFound) == 0) {
    TESK_LOG(coordinator_logger, error) << "Campaign failed: err=" << result.error
                                        << " election_name=" << logger::Outside(election_name_)
                                        << " lease_id=" << lease_id_;
    trigger_funcs_.Take(trigger_key);
    holder->promise.SetResult(std::move(result));
    return;
  }
  // The pause runs on the timer, not on a worker, so that waiting campaigns
  // hold no thread.
  Error failure = result.error;
  timer_->DoExecuteAt(__FILE__, __LINE__,
                      std::chrono::steady_clock::now() + kCampaignRetry.PauseAfter(1),
                      [this, holder, value, trigger_key, failure] {
                        RetryCampaign(holder, value, trigger_key, failure);
                      });
}

void EtcdElection::RetryCampaign(const std::shared_ptr<CampaignHolder>& holder,
                                 const std::string& value, uint64_t trigger_key,
                                 const Error& failure) {
  if (stop_.load()) return;
  uint64_t id = 0;
  std::shared_ptr<AsyncCall> call = window_->CreateCall(&id);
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
  const Error token_error = AddTokenToContextRetry<3>(auth_token_, &call->context);
  if (token_error) {
    CampaignResult result;
    result.error = token_error;
    holder->promise.SetResult(std::move(result));
    TESK_LOG(coordinator_logger, error) << "auth token failed: retry call id=" << id;
    window_->RemoveCall(id, nullptr);
    trigger_funcs_.Take(trigger_key);
    return;
  }
  std::optional<std::function<void()>> handler = trigger_funcs_.Find(trigger_key);
  TESK_CHECK(handler.has_value());
  call->on_ok = std::move(*handler);
  StartCampaign(std::move(call), id, holder, value);
}

template <typename Resp, typename Result, typename Request, typename Method, typename Again,
          typename Started, typename Finished>
future::Future<Result> EtcdElection::CallUnary(const char* retry_record, int attempt,
                                               Method method, const Request& request, Again again,
                                               Started started, Finished finished) {
  if (stop_.load()) return ReadyError<Result>(Error(-1, "election stopped"));
  uint64_t id = 0;
  std::shared_ptr<AsyncCall> call = window_->CreateCall(&id);
  future::Future<Result> failed;
  if (!AddTokenToContext<Result>(auth_token_, &call->context, &failed)) {
    window_->RemoveCall(id, nullptr);
    TESK_LOG(coordinator_logger, error) << "auto token failed: call id=" << id;
    return failed;
  }
  started(id);
  auto holder = std::make_shared<AsyncResponse<Resp, Result>>();
  future::Future<Result> result = holder->promise.GetFuture();
  call->on_ok = [this, holder, retry_record, attempt, again, finished] {
    Result done = util::FromEtcd(holder->status, holder->response);
    if (!util::IsWorthRetry(done.error) || !kCallRetry.MayRetry(attempt) || stop_.load()) {
      finished(done);
      holder->promise.SetResult(std::move(done));
      return;
    }
    TESK_LOG(coordinator_logger, warning) << retry_record;
    if (util::IsAuthTokenError(done.error)) auth_token_->Reset();
    // The next attempt's result, or the last error when it cannot be sent,
    // reaches this call's promise.
    const auto pause = kCallRetry.PauseAfter(attempt);
    auto last = std::make_shared<Result>(std::move(done));
    const uint64_t task = timer_->DoExecuteAt(
        __FILE__, __LINE__, std::chrono::steady_clock::now() + pause, [holder, again, attempt, last] {
          again(attempt + 1).Then([holder, last](future::Future<Result> next) {
            try {
              holder->promise.SetResult(next.Get());
            } catch (const std::exception&) {
              holder->promise.SetResult(*last);
            }
          });
        });
    if (task == 0) holder->promise.SetResult(*last);
  };
  call->context.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
  window_->StartUnary(id, call.get(), holder.get(), method, request);
  return result;
}

future::Future<ProclaimResult> EtcdElection::Proclaim(const LeaderKey& leader,
                                                      const std::string& value) {
  return ProclaimAttempt(leader, value, 1);
}

future::Future<ProclaimResult> EtcdElection::ProclaimAttempt(const LeaderKey& leader,
                                                             const std::string& value,
                                                             int attempt) {
  ProclaimRequest request;
  SetLeader(leader, request.mutable_leader());
  request.set_value(value);
  return CallUnary<ProclaimResponse, ProclaimResult>(
      "Proclaim retry.", attempt, &v3electionpb::Election::Stub::AsyncProclaim, request,
      [this, leader, value](int next) { return ProclaimAttempt(leader, value, next); },
      [](uint64_t id) { TESK_LOG(coordinator_logger, info) << "call_id=" << id; },
      [](const ProclaimResult& result) {
        if (!result.error) {
          TESK_LOG(coordinator_logger, info) << "Proclaim success.";
        } else {
          TESK_LOG(coordinator_logger, warning) << "Proclaim err=" << result.error;
        }
      });
}

future::Future<ResignResult> EtcdElection::Resign(const LeaderKey& leader) {
  return ResignAttempt(leader, 1);
}

future::Future<ResignResult> EtcdElection::ResignAttempt(const LeaderKey& leader, int attempt) {
  ResignRequest request;
  SetLeader(leader, request.mutable_leader());
  return CallUnary<ResignResponse, ResignResult>(
      "Resign retry.", attempt, &v3electionpb::Election::Stub::AsyncResign, request,
      [this, leader](int next) { return ResignAttempt(leader, next); },
      [leader](uint64_t id) {
        TESK_LOG(coordinator_logger, info) << "call_id=" << id << ", name="
                                           << logger::Outside(leader.name)
                                           << ", key=" << logger::Outside(leader.key)
                                           << ", lease=" << leader.lease;
      },
      [](const ResignResult&) {});
}

future::Future<LeaderResult> EtcdElection::Leader(const std::string& name) {
  return LeaderAttempt(name, 1);
}

future::Future<LeaderResult> EtcdElection::LeaderAttempt(const std::string& name, int attempt) {
  LeaderRequest request;
  request.set_name(name);
  return CallUnary<LeaderResponse, LeaderResult>(
      "Leader retry.", attempt, &v3electionpb::Election::Stub::AsyncLeader, request,
      [this, name](int next) { return LeaderAttempt(name, next); },
      [name](uint64_t id) {
        TESK_LOG(coordinator_logger, info) << "call_id=" << id << " name=" << logger::Outside(name);
      },
      [](const LeaderResult&) {});
}

}  // namespace plimb::tesk::common::coordinator::etcd
