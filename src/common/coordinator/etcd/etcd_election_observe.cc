/*
 * Keeps one etcd leader stream per election name and hands each leader it reports to the receivers
 * registered for that name. The first Observe of a name opens the stream and waits for its start;
 * the start's handler posts the first read, and each read that brings an event delivers it on the
 * pool and then posts the next, so a stream has one read outstanding at a time. A failed start or
 * read goes through the timer to ObserveRetry, which puts a fresh observer with the same receivers
 * in the table. Handlers of a replaced observer find another pointer under its name and stop
 * there.
 */
#include "common/coordinator/etcd/etcd_election_observe.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "common/coordinator/etcd/async_call.h"
#include "common/coordinator/etcd/etcd_election.h"
#include "common/coordinator/etcd/etcd_retry_rule.h"
#include "common/coordinator/etcd/etcd_util.h"
#include "common/executor/timed_executor.h"
#include "tesk_log/outside_text.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::etcd {
namespace {

using v3electionpb::LeaderRequest;
using v3electionpb::LeaderResponse;
using ObserveHolder = AsyncResponse<LeaderResponse, LeaderResult>;

}  // namespace

// Each callback is copied once, into a shared object; later copies of the list, for a delivery or
// a replacement stream, share that object and any state the callback keeps in itself.
std::vector<ElectionObserve::Receiver> ElectionObserve::Wrap(
    const std::vector<ObserveCallback>& callbacks) {
  std::vector<Receiver> receivers;
  receivers.reserve(callbacks.size());
  for (const ObserveCallback& callback : callbacks) {
    receivers.push_back(std::make_shared<const ObserveCallback>(callback));
  }
  return receivers;
}

// New receivers wait in receivers_added_ until the next delivery or replacement merges them.
// Nothing checks for duplicates: a callback added twice is called twice per event.
void ElectionObserve::AddReceiver(const std::vector<Receiver>& receivers) {
  TESK_LOG(coordinator_logger, info) << "receivers size:" << receivers.size() << ",this:" << this;
  std::lock_guard<std::mutex> lock(mutex_);
  receivers_added_.insert(receivers_added_.end(), receivers.begin(), receivers.end());
}

// Merges the waiting receivers into the read list, then appends the whole list to `receivers`, so
// that a replacement stream also inherits those that joined after the last event.
void ElectionObserve::GetReceivers(std::vector<Receiver>* receivers) {
  TESK_CHECK(receivers);
  std::lock_guard<std::mutex> lock(mutex_);
  receivers_read_.insert(receivers_read_.end(), receivers_added_.begin(), receivers_added_.end());
  receivers_added_.clear();
  receivers->insert(receivers->end(), receivers_read_.begin(), receivers_read_.end());
  TESK_LOG(coordinator_logger, info) << "receivers size:" << receivers->size() << ",this:" << this;
}

// Works on a snapshot: with A already read and B just added, this event goes to A and B, while a C
// added during the delivery gets the next one.
void ElectionObserve::CallReceiver(const LeaderResult& result) {
  std::vector<Receiver> receivers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    receivers_read_.insert(receivers_read_.end(), receivers_added_.begin(),
                           receivers_added_.end());
    receivers_added_.clear();
    receivers = receivers_read_;
  }
  // The lock is released by now, so a receiver may add receivers to this same observer without
  // deadlock.
  for (const Receiver& receiver : receivers) {
    // Caught per receiver: one that throws neither keeps the event from those after it nor stops
    // the caller from posting the next read.
    try {
      (*receiver)(result);
    } catch (const std::exception& e) {
      TESK_LOG(coordinator_logger, error) << "observe receiver of " << logger::Outside(name)
                                          << " threw: " << logger::Outside(e.what());
    } catch (...) {
      TESK_LOG(coordinator_logger, error) << "observe receiver of " << logger::Outside(name)
                                          << " threw";
    }
  }
}

Error EtcdElection::Observe(const std::string& name, const ObserveCallback& callback) {
  return Observe(name, std::vector<ObserveCallback>{callback});
}

Error EtcdElection::Observe(const std::string& name,
                            const std::vector<ObserveCallback>& callbacks) {
  if (stop_.load()) {
    TESK_LOG(coordinator_logger, info) << "is_stop=" << 1 << " this=" << this;
    return Error(-1, "Observe already stop.");
  }
  // A stream without a callable receiver could deliver to no one.
  if (callbacks.empty() ||
      std::any_of(callbacks.begin(), callbacks.end(), [](const auto& c) { return !c; })) {
    return Error(-1, "empty receiver");
  }
  // Done before any lock is taken, since copying a callback can run user code.
  const std::vector<ElectionObserve::Receiver> receivers = ElectionObserve::Wrap(callbacks);
  std::shared_ptr<ElectionObserve> observer;
  bool opens = false;
  {
    std::lock_guard<std::mutex> lock(observers_mutex_);
    // For a new name the lookup itself inserts a null entry. Lookup and fill happen under one
    // lock, so of several concurrent first calls exactly one sets `opens` and starts the stream.
    std::shared_ptr<ElectionObserve>& entry = observers_[name];
    if (!entry) {
      entry = std::make_shared<ElectionObserve>(name, 0);
      opens = true;
    }
    observer = entry;
  }
  // Comes before the stream is opened, so that the first event already finds these receivers.
  observer->AddReceiver(receivers);
  // The receivers join the running stream (or the one being opened).
  if (!opens) return Error();

  future::Future<LeaderResult> started;
  const Error token_error = OpenObserveStream(observer, &started, true);
  if (token_error) return token_error;
  LeaderResult result;
  try {
    // Get throws when the promise is broken, which turns a wait cut short by destruction into an
    // error.
    result = started.Get();
  } catch (const std::exception& e) {
    result.error = Error(-1, e.what());  // the election is being destroyed
  }
  // After a failed start the entry keeps its receivers for the replacement stream. Calling Observe
  // again with the same callback because of this error would register it twice.
  if (result.error) {
    TESK_LOG(coordinator_logger, error) << "AsyncObserve failed: call_id=" << observer->call_id
                                        << " name=" << logger::Outside(name) << " this=" << this
                                        << " err=" << result.error;
    return result.error;
  }
  TESK_LOG(coordinator_logger, info) << "AsyncObserve success: call_id=" << observer->call_id
                                     << " name=" << logger::Outside(name) << " this=" << this;
  return Error();
}

// Makes the call, puts the token into its context, sets the handlers and only then starts it. It
// does not wait for the start: `*started` is set just when the token step succeeds.
Error EtcdElection::OpenObserveStream(const std::shared_ptr<ElectionObserve>& observer,
                                      future::Future<LeaderResult>* started,
                                      bool drop_on_token_failure) {
  const std::string& name = observer->name;
  uint64_t id = 0;
  observer->call = window_->CreateCall(&id);
  observer->call_id = id;
  const Error token_error = AddTokenToContextRetry<3>(auth_token_, &observer->call->context);
  if (token_error) {
    // The call was never started, so no completion event will come for it; it is taken out by
    // hand.
    window_->RemoveCall(id, nullptr);
    if (drop_on_token_failure) {
      std::shared_ptr<ElectionObserve> dropped;  // released after the lock
      std::lock_guard<std::mutex> lock(observers_mutex_);
      auto entry = observers_.find(name);
      // Compares the pointer and not just the name, so that only this observer's own entry is
      // erased.
      if (entry != observers_.end() && entry->second == observer) {
        dropped = std::move(entry->second);
        observers_.erase(entry);
      }
    } else {
      ScheduleObserveRetry(observer);
    }
    return token_error;
  }
  TESK_LOG(coordinator_logger, info) << "name=" << logger::Outside(name) << " call_id=" << id
                                     << " this=" << this;
  auto holder = std::make_shared<ObserveHolder>();
  *started = holder->promise.GetFuture();
  // Once started, the stream's first read is posted by the start's handler:
  // nobody waits on a pool thread for a start. The start's record belongs to
  // the observer, so its handlers hold the observer weakly.
  std::weak_ptr<ElectionObserve> weak = observer;
  observer->call->on_ok = [this, holder, weak, id] {
    TESK_LOG(coordinator_logger, warning) << "AsyncObserve create stream success,call_id:" << id;
    holder->promise.SetResult(util::FromEtcd(holder->status, holder->response));
    if (auto started_observer = weak.lock()) PostObserveRead(started_observer);
  };
  // `name` is captured as a copy: the string it refers to belongs to the observer, which may be
  // gone when this handler runs.
  observer->call->on_fail = [this, holder, weak, id, name] {
    TESK_LOG(coordinator_logger, warning) << "AsyncObserve create stream failed: call_id=" << id
                                          << " name=" << logger::Outside(name);
    holder->promise.SetResult(util::FromEtcd(
        grpc::Status(grpc::StatusCode::UNKNOWN, "grpc cq not ok."), holder->response));
    if (auto failed_observer = weak.lock()) ScheduleObserveRetry(failed_observer);
  };
  LeaderRequest request;
  request.set_name(name);
  TESK_LOG(coordinator_logger, info) << "AsyncObserve create stream: call_id=" << id
                                     << " name=" << logger::Outside(name) << " stop="
                                     << stop_.load()
                                     << " this=" << this << " send";
  grpc::ClientContext* context = &observer->call->context;
  // From here only the handlers hold the promise, so destroying them breaks it and wakes a caller
  // waiting on `*started`.
  holder.reset();
  // The reader is in place before the start can complete.
  window_->Start(id, [&] {
    observer->reader = window_->stub->PrepareAsyncObserve(context, request, &window_->cq);
    observer->reader->StartCall(Window::Tag(id));
  });
  return Error();
}

// Needs a started stream with no read pending, because each read fills the same
// observer->response. The handlers hold the observer strongly, which keeps reader and response
// alive until the read completes.
void EtcdElection::PostObserveRead(const std::shared_ptr<ElectionObserve>& observer) {
  if (stop_.load()) return;
  uint64_t id = 0;
  std::shared_ptr<AsyncCall> call = window_->CreateCall(&id, observer->call);
  call->on_ok = [this, observer] { OnObserveRead(observer); };
  call->on_fail = [this, observer] {
    TESK_LOG(coordinator_logger, warning) << "name=" << logger::Outside(observer->name);
    ScheduleObserveRetry(observer);
  };
  TESK_LOG(coordinator_logger, info) << "name: " << logger::Outside(observer->name)
                                     << ", read_call_id: " << id;
  call.reset();
  window_->Start(id, [&] { observer->reader->Read(&observer->response, Window::Tag(id)); });
}

// Returning without posting a read is what ends the reading of a stream that is no longer in the
// table.
void EtcdElection::OnObserveRead(const std::shared_ptr<ElectionObserve>& observer) {
  {
    std::lock_guard<std::mutex> lock(observers_mutex_);
    auto entry = observers_.find(observer->name);
    if (entry == observers_.end() || entry->second != observer) {
      TESK_LOG(coordinator_logger, warning) << "name: '" << logger::Outside(observer->name)
                                            << "' not found.";
      return;
    }
  }
  const LeaderResult result = util::FromEtcd(observer->response);
  TESK_LOG(coordinator_logger, info) << "name: " << logger::Outside(observer->name) << ", err: "
                                     << result.error
                                     << ", key: " << logger::Outside(result.kv.key.string())
                                     << ", value: " << logger::Outside(result.kv.value.string())
                                     << ", lease: " << result.kv.lease;
  // An event, not a mere start, ends the run of failures: after three failures in a row and then
  // one event, the next failure pauses as a first one again.
  observer->failures.store(0);
  // Safe for the next read because `result` was converted above and is captured by value below.
  observer->response.Clear();
  // The receivers are user code: they run on the pool, and the next read is
  // posted once they have run. A pool that refuses (the election stops)
  // ends the delivery and the stream's reading.
  RunOnPool([this, observer, result] {
    // RunOnPool may run the task on the calling thread once the pool has stopped; this check then
    // keeps receivers from running there.
    if (stop_.load()) return;
    observer->CallReceiver(result);
    PostObserveRead(observer);
  });
}

// The pause grows out of the count the observer carries: one made with 0 failures waits
// PauseAfter(1), its replacement, made with 1, waits PauseAfter(2).
void EtcdElection::ScheduleObserveRetry(const std::shared_ptr<ElectionObserve>& failed) {
  if (stop_.load()) return;
  const int failures = failed->failures.load() + 1;
  // Refused only while the election stops: nothing to replace then.
  timer_->DoExecuteAt(__FILE__, __LINE__,
                      std::chrono::steady_clock::now() + kObserveReopen.PauseAfter(failures),
                      [this, failed] { ObserveRetry(failed); });
}

// Runs on the timer's thread after the pause, so the table may have changed since the failure; the
// entry is checked again under the lock.
void EtcdElection::ObserveRetry(const std::shared_ptr<ElectionObserve>& failed) {
  if (stop_.load()) return;
  std::shared_ptr<ElectionObserve> fresh;
  std::vector<ElectionObserve::Receiver> receivers;  // released after the lock
  std::shared_ptr<ElectionObserve> replaced;         // released after the lock
  {
    std::lock_guard<std::mutex> lock(observers_mutex_);
    auto entry = observers_.find(failed->name);
    // A failure of a stream that was replaced already leaves the new one alone.
    if (entry == observers_.end() || entry->second != failed) {
      TESK_LOG(coordinator_logger, warning) << "name=" << logger::Outside(failed->name)
                                            << " not found.";
      return;
    }
    fresh = std::make_shared<ElectionObserve>(failed->name, failed->failures.load() + 1);
    failed->GetReceivers(&receivers);
    // The fresh observer has its receivers before it enters the table. The observers' own mutexes
    // are taken here inside observers_mutex_; taking the two in the opposite order elsewhere could
    // deadlock.
    fresh->AddReceiver(receivers);
    replaced = std::exchange(entry->second, fresh);
  }
  TESK_LOG(coordinator_logger, info) << "name=" << logger::Outside(failed->name) << " retry.";
  future::Future<LeaderResult> started;
  // Neither the returned error nor `started` is looked at: with `false` a token failure schedules
  // the next retry itself, as does the handler of a failed start, and waiting here would hold up
  // the timer's thread.
  OpenObserveStream(fresh, &started, false);
}

}  // namespace plimb::tesk::common::coordinator::etcd
