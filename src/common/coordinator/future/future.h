// Future and FutureState: the caller's side of an asynchronous coordinator
// operation and the state it shares with the operation's Promise
// ("common/coordinator/future/promise.h").
//
// Every coordinator operation returns a Future at once; its back end keeps
// the matching Promise and fulfils it later from one of its own threads. The
// state moves once from pending to set or to broken (a promise destroyed
// unfulfilled); nothing takes it back. The result is read once: the first Get
// on any future of a state takes it, every later Get throws. A state keeps at
// most one continuation, which runs when the state completes.
//
// Thread-safety: any thread may call Get and Then, also on copies of one
// future at once, while another thread fulfils the promise. Where a
// continuation runs: on the thread that fulfils or breaks the promise when it
// was attached before that (with SetResultElsewhere: on the thread the
// fulfiller hands it to), and there before any caller blocked in Get
// resumes; at once on the thread that calls Then when the state is already
// complete. No callback runs under the state's lock, so a continuation may
// call Get or Then on its own state. A continuation that must not run on a
// back end's thread has to hand its work on itself.
//
// A back end whose results arrive as events that any thread can process
// (an etcd call window) may lend itself to the callers that wait
// (WaitDriver): a Get that finds the state pending then first lets the
// driver process events on the caller's own thread, which then fulfils the
// promise itself instead of being woken by another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "common/spin_wait.h"

namespace plimb::tesk::common::coordinator::future {

template <typename T>
class FutureState;

// A producer that lets a caller blocked in Get do its work: it runs the
// producer's completions on the waiting thread while it can.
class WaitDriver {
 public:
  virtual ~WaitDriver() = default;
  // Called by a thread about to wait for a state of this producer. Runs
  // completions on this thread until `done` holds, or returns earlier when it
  // cannot (another thread runs them; nothing outstanding); the caller then
  // waits as usual. Callbacks and continuations of the producer may run here.
  virtual void DriveUntil(const std::atomic<bool>& done) = 0;
};

// A shared reference to a FutureState; a default-built future has no state
// (is invalid). Cheap to copy and to pass by value; copies share the state.
template <typename T>
class Future {
 public:
  using Callback = std::function<void(Future<T>)>;

  Future() = default;
  explicit Future(std::shared_ptr<FutureState<T>> state) : state_(std::move(state)) {}

  bool Valid() const { return state_ != nullptr; }

  // Blocks, without a time limit, until the promise is fulfilled or broken,
  // and returns the result. Throws std::runtime_error: "Invalid Future." for
  // a future without a state, "Result of Future retrieved already." when a
  // Get on this state came first, "Broken promise" when the promise was
  // destroyed unfulfilled.
  T Get() const;

  // Arranges for `callback` to be called with a future of this state once
  // the state is complete (see the header comment for the thread), and
  // returns this future. When a continuation is already stored, `callback` is
  // dropped. On a future without a state, nothing happens. A continuation
  // that throws on the fulfilling thread is logged on coordinator_logger and
  // dropped; one called at once here throws to the caller. Throws
  // std::bad_function_call when `callback` is empty and this future has a
  // state.
  Future& Then(Callback callback);

 private:
  std::shared_ptr<FutureState<T>> state_;
};

namespace internal {
// Logs that a continuation threw `what` while its state completed; the
// completion goes on (waiters still wake).
void ReportContinuationFailure(const char* what) noexcept;
// This thread's look for the completion of a state it is about to sleep on
// (see common/spin_wait.h).
SpinWait& ThreadSpinWait();
}  // namespace internal

// The state one Promise shares with its Futures: the result, its status, the
// continuation and the synchronisation. Always owned through a shared_ptr
// (the Promise creates it); a stored continuation holds it only weakly, so it
// never keeps its own state alive. `T` is default-constructible and
// assignable.
template <typename T>
class FutureState : public std::enable_shared_from_this<FutureState<T>> {
 public:
  enum Status : int32_t { kPending = 0, kSet = 1, kBroken = 2 };

  FutureState() = default;
  FutureState(const FutureState&) = delete;
  FutureState& operator=(const FutureState&) = delete;

  // Stores `value` and completes the state, unless it is already set or
  // broken (then nothing happens). Runs a stored continuation on this thread,
  // then wakes the callers blocked in Take.
  void SetResult(const T& value) {
    Complete([&value](T& slot) { slot = value; }, kSet);
  }
  void SetResult(T&& value) {
    Complete([&value](T& slot) { slot = std::move(value); }, kSet);
  }

  // As SetResult, but a stored continuation is not run on this thread:
  // `post` is handed a task (a std::function<void()>) that runs it and then
  // wakes the callers blocked in Take, and must run it once, soon, on a
  // thread of its own. Without a continuation the waiters wake at once. For
  // fulfilling threads that must never run a caller's code.
  template <typename Post>
  void SetResultElsewhere(T&& value, Post&& post) {
    Complete([&value](T& slot) { slot = std::move(value); }, kSet, &post);
  }

  // Marks the state broken and completes it, unless it is already set or
  // broken. A promise destroyed unfulfilled calls this.
  void BreakPromise() {
    Complete([](T&) {}, kBroken);
  }

  // Lends `driver` to the callers that will wait on this state.
  // REQUIRES: called before any future of the state is handed out; the
  // state is fulfilled only from `driver`'s completions (or before its
  // futures are handed out).
  void SetWaitDriver(std::weak_ptr<WaitDriver> driver) { driver_ = std::move(driver); }

  // Blocks until the state is complete, then hands out the result; throws as
  // Future::Get (which calls it).
  T Take() {
    // A caller that finds the state pending waits until a continuation has
    // run as well; one that finds it complete does not wait, so that a
    // continuation can take its own state's result.
    if (status_.load(std::memory_order_acquire) == kPending) {
      if (std::shared_ptr<WaitDriver> driver = driver_.lock()) driver->DriveUntil(done_);
      WaitDone();
    }
    bool expected = false;
    if (!retrieved_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      throw std::runtime_error("Result of Future retrieved already.");
    }
    if (status_.load(std::memory_order_acquire) == kBroken) {
      throw std::runtime_error("Broken promise");
    }
    // Once complete, nothing writes value_ again, and only this caller got
    // past the mark: read it without the lock, and move it out.
    return std::move(value_);
  }

  // While the state is pending, stores `callback` unless one is stored
  // already (then `callback` is dropped), and returns true. Returns false,
  // leaving `callback` untouched, when the state is complete.
  bool StoreContinuationIfPending(typename Future<T>::Callback& callback) {
    if (status_.load(std::memory_order_acquire) != kPending) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_.load(std::memory_order_relaxed) != kPending) return false;
    if (!continuation_) continuation_ = std::move(callback);
    return true;
  }

 private:
  // Fills and completes the state. A stored continuation runs here, or, with
  // a `post`, in the task handed to it (which then wakes the waiters).
  template <typename Fill, typename Post = void (*)(std::function<void()>)>
  void Complete(Fill&& fill, Status status, Post* post = nullptr) {
    if (status_.load(std::memory_order_acquire) != kPending) return;
    typename Future<T>::Callback continuation;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (status_.load(std::memory_order_relaxed) != kPending) return;
      fill(value_);  // may throw: the state then stays pending
      status_.store(status, std::memory_order_release);
      continuation.swap(continuation_);
    }
    if (continuation && post != nullptr) {
      if (std::shared_ptr<FutureState> self = this->weak_from_this().lock()) {
        (*post)(std::function<void()>([self, continuation]() mutable {
          self->RunContinuation(continuation);
          self->WakeWaiters();
        }));
        return;
      }
    }
    // While the continuation runs, it may drop every other reference to this
    // state (its promise's owner, say): `keep_alive` holds the state until
    // the waiters have been woken.
    std::shared_ptr<FutureState> keep_alive;
    if (continuation) keep_alive = RunContinuation(continuation);
    WakeWaiters();
  }

  // Marks the state done (continuation run) and wakes the callers blocked
  // in Take.
  void WakeWaiters() {
    // Sequentially consistent with the waiters' count (see WaitDone): either
    // this thread sees a waiter and wakes it under the lock, or the waiter
    // sees done_ before it sleeps.
    done_.store(true);
    if (waiters_.load() != 0) {
      { std::lock_guard<std::mutex> lock(mutex_); }
      cond_.notify_all();
    }
  }

  // Calls `continuation` with a future of this state; returns the strong
  // reference it made (null when the state is not owned by a shared_ptr:
  // there is no future to hand, and the continuation is not called).
  std::shared_ptr<FutureState> RunContinuation(typename Future<T>::Callback& continuation) {
    std::shared_ptr<FutureState> self = this->weak_from_this().lock();
    if (self == nullptr) return nullptr;
    try {
      continuation(Future<T>(self));
    } catch (const std::exception& e) {
      internal::ReportContinuationFailure(e.what());
    } catch (...) {
      internal::ReportContinuationFailure("unknown exception");
    }
    return self;
  }

  // A caller spins a short while (an answer on loopback then costs no futex
  // round trip on either side), then sleeps on cond_.
  void WaitDone() {
    if (done_.load(std::memory_order_acquire)) return;
    SpinWait& spin = internal::ThreadSpinWait();
    if (spin.Spin([this] { return done_.load(std::memory_order_acquire); })) return;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      waiters_.fetch_add(1);
      cond_.wait(lock, [this] { return done_.load(); });
      waiters_.fetch_sub(1);
    }
    spin.Woke();
  }

  std::mutex mutex_;  // guards value_ and continuation_ until completion, the
                      // writes of status_, and the sleeps on cond_
  std::condition_variable cond_;        // signalled once done_ is set
  std::atomic<int32_t> status_{kPending};
  std::atomic<bool> done_{false};       // complete and the continuation has run
  std::atomic<int32_t> waiters_{0};     // callers asleep, or going to sleep, on cond_
  std::atomic<bool> retrieved_{false};  // a Take got the result; set once by CAS
  T value_{};
  typename Future<T>::Callback continuation_;  // run once, on completion
  std::weak_ptr<WaitDriver> driver_;  // written before the state is shared
};

template <typename T>
T Future<T>::Get() const {
  if (state_ == nullptr) throw std::runtime_error("Invalid Future.");
  return state_->Take();
}

template <typename T>
Future<T>& Future<T>::Then(Callback callback) {
  if (state_ == nullptr) return *this;
  if (!callback) throw std::bad_function_call();
  if (!state_->StoreContinuationIfPending(callback)) callback(*this);
  return *this;
}

}  // namespace plimb::tesk::common::coordinator::future
