#include "common/coordinator/etcd/etcd_lock.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>


#include "common/coordinator/client.h"
#include "common/coordinator/etcd/async_call.h"
#include "common/coordinator/etcd/delivery_thread.h"
#include "common/coordinator/etcd/etcd_deadline.h"
#include "common/coordinator/etcd/etcd_util.h"
#include "common/coordinator/ready_future.h"
#include "common/executor/thread_name.h"
#include "common/sharded_map.h"
#include "tesk_log/outside_text.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::etcd {

namespace {

constexpr int kLeaseClosed = 11903;
constexpr int kLeaseRevoked = 11905;

// The name etcd gets for a key: its bytes up to the first zero byte.
std::string KeyText(const Bytes& key) {
  const auto* data = reinterpret_cast<const char*>(key.data());
  if (data == nullptr) return std::string();
  return std::string(data, strnlen(data, static_cast<size_t>(key.length())));
}

CompletionLoop LockLoop() {
  CompletionLoop loop;
  loop.thread_name = "etcd-lock-cq";
  loop.debug = true;
  loop.received = [](std::ostream& os, const CompletionEvent& event) {
    os << "call_id:" << event.call_id << ",ok:" << event.ok;
  };
  loop.no_callback = [](std::ostream& os, const CompletionEvent& event) {
    os << ",ok:" << event.ok << "call_id:" << event.call_id << ",no callback.";
  };
  return loop;
}

}  // namespace

// What the callbacks of the lock object share with it. Callbacks that run on
// the lease manager's threads hold it weakly and pass the gate (Entry) before
// they touch it; the destructor closes the gate, waiting for those under way.
class EtcdLock::State {
 public:
  using Window = AsyncCallWindow<v3lockpb::Lock::Stub>;
  using LockResponse = AsyncResponse<v3lockpb::LockResponse, LockResult>;
  using UnlockResponse = AsyncResponse<v3lockpb::UnlockResponse, UnlockResult>;

  State(std::unique_ptr<v3lockpb::Lock::Stub> stub, std::shared_ptr<AuthToken> auth_token,
        Client* owner)
      : window(std::make_shared<Window>(std::move(stub), LockLoop())),
        token(std::move(auth_token)),
        client(owner),
        deliveries(DeliveryThread::Create("etcd-lock-cb")) {}

  // A new response holder whose promise sends the user's continuation to
  // the delivery thread.
  template <typename Response>
  std::shared_ptr<Response> NewResponse() const {
    auto response = std::make_shared<Response>();
    response->promise.SetContinuationQueue(deliveries);
    return response;
  }

  // Passes the gate while the lock object lives; a callback holds an Entry for
  // its whole run. Entries nest.
  class Entry {
   public:
    explicit Entry(State* state) : state_(state) {
      std::lock_guard<std::mutex> lock(state_->gate_mutex_);
      if (state_->stopped_) {
        state_ = nullptr;
        return;
      }
      ++state_->active_;
      ++EntriesOnThisThread()[state_];
    }
    ~Entry() {
      if (state_ == nullptr) return;
      auto& mine = EntriesOnThisThread();
      if (--mine[state_] == 0) mine.erase(state_);
      std::lock_guard<std::mutex> lock(state_->gate_mutex_);
      if (--state_->active_ == 0) state_->gate_cond_.notify_all();
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    explicit operator bool() const { return state_ != nullptr; }

   private:
    State* state_;
  };

  // Refuses every later Entry and waits until none is under way but those of
  // the calling thread: a callback that destroys the lock object (its last
  // client reference) does not wait for itself; it goes on with the State,
  // which its own reference keeps.
  void CloseGate() {
    const auto& mine = EntriesOnThisThread();
    const auto it = mine.find(this);
    const int own = it == mine.end() ? 0 : it->second;
    std::unique_lock<std::mutex> lock(gate_mutex_);
    stopped_ = true;
    gate_cond_.wait(lock, [this, own] { return active_ == own; });
  }

  // The steps after the grant: keep the lease alive, then ask for the lock.
  // On the lease manager's completion thread (or the caller's).
  void SendLockRequest(const std::shared_ptr<LockResponse>& response, const Bytes& key,
                       int64_t ttl, future::Future<LeaseGrantResult> grant_future,
                       const AcquireLockErrorReport& report,
                       const std::weak_ptr<State>& self);
  // Registers the lock's receiver for the lease's keep-alive results; on
  // failure answers `response` with the error, releases the lease and
  // returns false.
  bool KeepLockLease(const std::shared_ptr<LockResponse>& response, int64_t lease_id,
                     const AcquireLockErrorReport& report, const std::weak_ptr<State>& self);
  // Sends the lock call on `lease_id`; its deadline is the lease's TTL.
  void StartLockCall(const std::shared_ptr<LockResponse>& response, const Bytes& key,
                     int64_t ttl, int64_t lease_id);
  static void Fail(const std::shared_ptr<LockResponse>& response, const Error& error);

  // The lock's answer, on the lock's completion thread.
  void OnLockResponse(const std::shared_ptr<LockResponse>& response, int64_t lease_id);

  // Every keep-alive result of a lock's lease, on the lease manager's threads.
  void OnLockLeaseKeepAlive(const LeaseKeepAliveResult& result,
                            const AcquireLockErrorReport& report);

  // Revokes a lease that no lock will use, without waiting for the answer.
  void ReleaseLease(int64_t lease_id);

  const std::shared_ptr<Window> window;
  const std::shared_ptr<AuthToken> token;
  Client* const client;  // not owned
  // Runs the continuations of the lock's futures: never on the completion
  // thread, whose events another result of the lock needs.
  const std::shared_ptr<DeliveryThread> deliveries;
  // Held locks: lock key -> lease and its mirror. A key is in the first map
  // exactly when its lease is in the second, each at most once.
  ShardedMap<std::string, int64_t> lock_key_leases;
  ShardedMap<int64_t, std::string> lease_lock_keys;

 private:
  // The Entries the calling thread holds, by State (a report may reach
  // another client's lock object).
  static std::map<const State*, int>& EntriesOnThisThread() {
    thread_local std::map<const State*, int> entries;
    return entries;
  }

  std::mutex gate_mutex_;  // guards stopped_ and active_
  std::condition_variable gate_cond_;  // signalled when active_ drops to 0
  bool stopped_ = false;
  int active_ = 0;
};

void EtcdLock::State::SendLockRequest(const std::shared_ptr<LockResponse>& response,
                                      const Bytes& key, int64_t ttl,
                                      future::Future<LeaseGrantResult> grant_future,
                                      const AcquireLockErrorReport& report,
                                      const std::weak_ptr<State>& self) {
  LeaseGrantResult grant;
  try {
    grant = grant_future.Get();
  } catch (const std::exception& e) {
    grant.error = Error(-1, e.what());
  }
  if (grant.error) {
    TESK_LOG(coordinator_logger, error) << ",grant failed,error code:" << grant.error.Code()
                                        << ",error msg:" << logger::Outside(grant.error.Message());
    Fail(response, grant.error);
    return;
  }
  if (KeepLockLease(response, grant.id, report, self)) {
    StartLockCall(response, key, ttl, grant.id);
  }
}

bool EtcdLock::State::KeepLockLease(const std::shared_ptr<LockResponse>& response,
                                    int64_t lease_id, const AcquireLockErrorReport& report,
                                    const std::weak_ptr<State>& self) {
  KeepAliveCallback receiver = [self, report](const LeaseKeepAliveResult& result) {
    std::shared_ptr<State> state = self.lock();
    if (state == nullptr) return;
    Entry entry(state.get());
    if (entry) state->OnLockLeaseKeepAlive(result, report);
  };
  // The lease manager counts the lease's first deadline from its grant.
  const Error kept = client->KeepAlive(lease_id, std::move(receiver));
  if (!kept) return true;
  Fail(response, kept);
  TESK_LOG(coordinator_logger, error) << ",keepalive failed,error code:" << kept.Code()
                                      << ",error msg:" << logger::Outside(kept.Message());
  ReleaseLease(lease_id);
  return false;
}

void EtcdLock::State::StartLockCall(const std::shared_ptr<LockResponse>& response,
                                    const Bytes& key, int64_t ttl, int64_t lease_id) {
  uint64_t call_id = 0;
  std::shared_ptr<AsyncCall> call = window->CreateCall(&call_id);
  const Error token_error = AddTokenToContextRetry<3>(token, &call->context);
  if (token_error) {
    Fail(response, token_error);
    window->RemoveCall(call_id, nullptr);
    ReleaseLease(lease_id);
    return;
  }
  call->on_ok = [this, response, lease_id] { OnLockResponse(response, lease_id); };
  v3lockpb::LockRequest request;
  request.set_name(KeyText(key));
  request.set_lease(lease_id);
  TESK_LOG(coordinator_logger, debug) << "call_id:" << call_id << ",key:"
                                      << logger::Outside(key.string())
                                      << ",lease id:" << lease_id << ",send lock";
  // etcd's wait for the lock ends with the lease's lifetime.
  call->context.set_deadline(
      AddSecondsSaturated<std::chrono::system_clock>(std::chrono::system_clock::now(), ttl));
  if (!window->StartUnary(call_id, call.get(), response.get(), &v3lockpb::Lock::Stub::AsyncLock,
                          request)) {
    ReleaseLease(lease_id);  // the lock object shuts down
  }
}

void EtcdLock::State::Fail(const std::shared_ptr<LockResponse>& response, const Error& error) {
  LockResult result;
  result.error = error;
  response->promise.SetResult(std::move(result));
}

void EtcdLock::State::OnLockResponse(const std::shared_ptr<LockResponse>& response,
                                     int64_t lease_id) {
  LockResult result = util::FromEtcd(response->status, response->response);
  if (response->status.ok()) {
    const std::string lock_key = result.key.string();
    TESK_LOG(coordinator_logger, debug) << "lease id:" << lease_id
                                        << ", lock key:" << logger::Outside(lock_key);
    // An answer that names a lock key or a lease already held here (a broken
    // or hostile endpoint) fails this acquire; the locks held stay as they are.
    if (!lock_key_leases.Insert(lock_key, lease_id)) {
      TESK_LOG(coordinator_logger, error) << "lease id:" << lease_id
                                          << ", lock key:" << logger::Outside(lock_key)
                                          << ", lock key already held, lock failed.";
      Fail(response, Error(-1, "Lock answer names a lock key already held."));
      // The lease serves no lock, unless it is the held one's.
      if (!lease_lock_keys.Contains(lease_id)) ReleaseLease(lease_id);
      return;
    }
    if (!lease_lock_keys.Insert(lease_id, lock_key)) {
      lock_key_leases.TakeIf(lock_key, [lease_id](int64_t held) { return held == lease_id; });
      TESK_LOG(coordinator_logger, error) << "lease id:" << lease_id
                                          << ", lock key:" << logger::Outside(lock_key)
                                          << ", lease already holds a lock, lock failed.";
      // The lease is the held lock's: not revoked.
      Fail(response, Error(-1, "Lock answer names a lease already holding a lock."));
      return;
    }
    response->promise.SetResult(std::move(result));
    return;
  }
  response->promise.SetResult(std::move(result));
  TESK_LOG(coordinator_logger, error)
      << "lock failed,error code:" << response->status.error_code()
      << ", error msg:" << logger::Outside(response->status.error_message())
      << ", error details:" << logger::Outside(response->status.error_details())
      << ", lock failed.";
  ReleaseLease(lease_id);
}

void EtcdLock::State::OnLockLeaseKeepAlive(const LeaseKeepAliveResult& result,
                                           const AcquireLockErrorReport& report) {
  if (!result.error) {
    TESK_LOG(coordinator_logger, debug) << "lease id:" << result.id << ", keep alive is ok.";
    return;
  }
  TESK_LOG(coordinator_logger, error)
      << "lease id:" << result.id << ", keep alive failed, err=" << result.error;
  const int code = result.error.Code();
  if (code == kLeaseRevoked) return;  // Unlock or a failed lock revoked it
  std::string lock_key;
  if (code != kLeaseClosed) {  // the lease is lost: forget its lock
    lock_key = lease_lock_keys.Take(result.id).value_or(std::string());
    if (!lock_key.empty()) {
      lock_key_leases.Erase(lock_key);
    } else {
      TESK_LOG(coordinator_logger, warning) << "lease id:" << result.id << ", lock_key empty";
    }
  }
  TESK_LOG(coordinator_logger, debug) << "lease id:" << result.id << ", lock_key:"
                                      << logger::Outside(lock_key);
  if (report && !lock_key.empty()) report(lock_key, code);
}

void EtcdLock::State::ReleaseLease(int64_t lease_id) {
  future::internal::ThenInLibrary<LeaseRevokeResult>(
      client->Revoke(lease_id), [lease_id](future::Future<LeaseRevokeResult> revoked) {
    LeaseRevokeResult result;
    try {
      result = revoked.Get();
    } catch (const std::exception& e) {
      result.error = Error(-1, e.what());
    }
    if (result.error) {
      TESK_LOG(coordinator_logger, error)
          << "lease id:" << lease_id << ", revoke failed, err=" << result.error;
    } else {
      TESK_LOG(coordinator_logger, debug) << "lease id:" << lease_id << ", revoke ok.";
    }
  });
}

EtcdLock::EtcdLock(std::unique_ptr<v3lockpb::Lock::Stub> stub, std::shared_ptr<AuthToken> token,
                   Client* client)
    : state_(std::make_shared<State>(std::move(stub), std::move(token), client)) {
  TESK_LOG(coordinator_logger, info) << "this:" << this;
  cq_thread = std::thread([this] {
    SetCurrentThreadName("etcd-lock-cq");
    AsyncCompletionRPC();
  });
}

EtcdLock::~EtcdLock() {
  if (state_->window->OnCompletionThread()) {
    TESK_LOG(coordinator_logger, error)
        << "this:" << this << ", lock object destroyed on its own completion thread (by a "
        << "continuation of its futures); it would wait for itself.";
    TESK_CHECK(!"lock object destroyed on its own completion thread");
  }
  state_->CloseGate();
  state_->window->Shutdown();
  if (cq_thread.joinable()) cq_thread.join();
  // Last: the continuations of what the completion loop ended run first.
  state_->deliveries->Stop();
  state_->lock_key_leases.Clear();
  state_->lease_lock_keys.Clear();
}

void EtcdLock::AsyncCompletionRPC() { state_->window->AsyncCompletionRPC(); }

future::Future<LockResult> EtcdLock::AcquireLock(const Bytes& key, int64_t ttl,
                                                 AcquireLockErrorReport report) {
  TESK_LOG(coordinator_logger, debug) << "key:" << logger::Outside(key.string()) << ", ttl:" << ttl
                                      << ", callback:" << (report ? "ptr" : "null");
  if (ttl <= 0) return ReadyError<LockResult>(Error(-1, "lock ttl must be positive"));
  auto response = state_->NewResponse<State::LockResponse>();
  future::Future<LockResult> future = response->promise.GetFuture();
  std::weak_ptr<State> weak = state_;
  // The lock's own steps run where the lease's answer is handled, never
  // queued behind user code.
  future::internal::ThenInLibrary<LeaseGrantResult>(
      state_->client->Grant(ttl),
      [weak, response, key, ttl, report](future::Future<LeaseGrantResult> grant) {
        std::shared_ptr<State> state = weak.lock();
        if (state == nullptr) return;
        State::Entry entry(state.get());
        if (entry) state->SendLockRequest(response, key, ttl, std::move(grant), report, weak);
      });
  return future;
}

future::Future<UnlockResult> EtcdLock::Unlock(const Bytes& key) {
  State& state = *state_;
  uint64_t call_id = 0;
  std::shared_ptr<AsyncCall> call = state.window->CreateCall(&call_id);
  future::Future<UnlockResult> future;
  if (!AddTokenToContext(state.token, &call->context, &future)) {
    state.window->RemoveCall(call_id, nullptr);
    return future;
  }
  const std::string lock_key = key.string();
  TESK_LOG(coordinator_logger, debug) << "call_id:" << call_id << ",lock_key:"
                                      << logger::Outside(lock_key);
  const int64_t lease_id = state.lock_key_leases.Take(lock_key).value_or(0);
  auto response = state.NewResponse<State::UnlockResponse>();
  future = response->promise.GetFuture();
  call->on_ok = [response] {
    response->promise.SetResult(util::FromEtcd(response->status, response->response));
  };
  v3lockpb::UnlockRequest request;
  request.set_key(KeyText(key));
  if (lease_id == 0) {
    TESK_LOG(coordinator_logger, error) << "Unlock non existent lockKey:"
                                        << logger::Outside(lock_key);
    state.window->StartUnary(call_id, call.get(), response.get(),
                             &v3lockpb::Lock::Stub::AsyncUnlock, request);
    return future;
  }
  // The unlock goes out once the revoke has answered. Nothing waits here: the
  // revoke's answer arrives on the lease manager's completion thread.
  std::weak_ptr<State> weak = state_;
  future::internal::ThenInLibrary<LeaseRevokeResult>(
      state.client->Revoke(lease_id),
      [weak, call, call_id, response, request, lease_id](future::Future<LeaseRevokeResult> revoked) {
        LeaseRevokeResult result;
        try {
          result = revoked.Get();
        } catch (const std::exception& e) {
          result.error = Error(-1, e.what());
        }
        if (result.error) {
          TESK_LOG(coordinator_logger, error)
              << "Revoke failed,lease_id:" << lease_id << ",error code:" << result.error.Code()
              << ",errror msg:" << logger::Outside(result.error.Message());
        }
        std::shared_ptr<State> state = weak.lock();
        if (state == nullptr) return;
        State::Entry entry(state.get());
        if (!entry) return;
        state->lease_lock_keys.Erase(lease_id);
        state->window->StartUnary(call_id, call.get(), response.get(),
                                  &v3lockpb::Lock::Stub::AsyncUnlock, request);
      });
  return future;
}

}  // namespace plimb::tesk::common::coordinator::etcd
