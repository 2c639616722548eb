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
// was attached before that, and there before any caller blocked in Get
// resumes; or, where the back end says so, on a thread it is handed to: a
// ContinuationQueue of the back end's (continuation_queue.h: one thread, in
// posting order), or a pool (SetResultElsewhere: any of its threads, in no
// order); at once on the thread that calls Then when the state is already
// complete. No callback runs under the state's lock, so a continuation may
// call Get or Then on its own state. A continuation that must not run on a
// back end's thread has to hand its work on itself.
//
// Waits for a continuation (common/executor/wait_rule.h states the rule for
// every blocking call on the library's threads). A Get that finds the
// state pending returns once the state's continuation has run; one that
// finds it complete returns at once, so that a continuation may take its
// own state's result (a continuation handed to another thread may then
// still be queued or running there). While it waits for one that a
// ContinuationQueue is to run, it is a wait for the queue's lane: it throws
// std::runtime_error "Get refused: <why>" at once where that wait would never
// end (the queue's thread waits, through other threads, for this one); the
// queue's own thread does not wait but runs the queued tasks itself, in
// posting order, up to the continuation. A continuation handed to a pool is
// run by a library thread that waits for it, when it finds it not started
// (the pool's workers may all wait). A result of a back end that lends
// itself to its waiters (below) is polled for by the waiting thread whenever
// no other thread polls.
//
// A back end whose results arrive as events that any thread can process
// (an etcd call window) may lend itself to the callers that wait
// (WaitDriver): a Get that finds the state pending then first lets the
// driver process events on the caller's own thread, which then fulfils the
// promise itself instead of being woken by another thread. Such a caller
// runs only the back end's own code: the continuation of a state it
// completes is handed to the back end's own thread (the driver installs an
// internal::ContinuationSink), unless the back end attached it for itself
// (internal::ThenInLibrary). So user code never runs on a thread that waits
// for another result, where it would meet that thread's locks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/coordinator/future/continuation_queue.h"
#include "common/executor/library_thread.h"
#include "common/executor/wait_rule.h"
#include "common/spin_wait.h"

namespace plimb::tesk::common::coordinator::future {

template <typename T>
class FutureState;
template <typename T>
class Future;

namespace internal {
// The queue that continuations go to which a state completed on this thread
// meets, while the thread must not run user code: a thread that polls a
// back end's events (a completion thread, or a caller that waits for a
// result and meanwhile does the back end's work, WaitDriver). Null (the
// default) lets continuations run on.
const std::shared_ptr<ContinuationQueue>* CurrentContinuationSink();

// Installs `sink` as the calling thread's sink for its lifetime, then puts
// the previous one back. Made and destroyed on one thread.
// REQUIRES: `sink` outlives this object.
class ScopedContinuationSink {
 public:
  explicit ScopedContinuationSink(const std::shared_ptr<ContinuationQueue>& sink);
  ~ScopedContinuationSink();
  ScopedContinuationSink(const ScopedContinuationSink&) = delete;
  ScopedContinuationSink& operator=(const ScopedContinuationSink&) = delete;

 private:
  const std::shared_ptr<ContinuationQueue>* const previous_;
};

// Then for a back end's own continuation (a put's read-back, a retry's
// chain): it runs where the state completes, also on a caller that waits
// while doing the back end's work, which saves a hand-over there.
// REQUIRES: `callback` is the back end's code only: it never runs a
// continuation of the user's itself (one it completes goes to the sink).
template <typename T>
void ThenInLibrary(const Future<T>& future, std::function<void(Future<T>)> callback);
}  // namespace internal

// A producer that lets a caller blocked in Get do its work: it runs the
// producer's completions on the waiting thread while it can.
class WaitDriver {
 public:
  virtual ~WaitDriver() = default;
  // Called by a thread about to wait for a state of this producer. Runs
  // completions on this thread until `complete()` holds (the state's result
  // is set or its promise broken), or returns earlier when it cannot
  // (another thread runs them; nothing outstanding); the caller then waits
  // as usual, also for a continuation that another thread still runs. It
  // must look at `complete()` after each completion it runs: a caller whose
  // result is in never waits here for a later, unrelated event. The
  // producer's own callbacks may run here; it installs a sink
  // (internal::ScopedContinuationSink) for the continuations they meet.
  virtual void DriveUntil(const std::function<bool()>& complete) = 0;
  // That sink: where the continuations of the states lent to this driver go.
  virtual std::shared_ptr<ContinuationQueue> Continuations() const = 0;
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

  // Blocks, without a time limit, until the promise is fulfilled or broken
  // and, when the state was pending at the call, its continuation has run
  // (see the header comment), and returns the result. Throws
  // std::runtime_error: "Invalid Future." for a future without a state,
  // "Result of Future retrieved already." when a Get on this state came
  // first, "Broken promise" when the promise was destroyed unfulfilled, "Get
  // refused: <why>" when the wait for the continuation would never end (see
  // the header comment; the result stays there for a later Get).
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
  friend void internal::ThenInLibrary<T>(const Future<T>& future, Callback callback);

  // Then, with the continuation marked as the back end's own or not.
  void Attach(Callback callback, bool in_library) const;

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
  // Hands a task to a thread of a pool.
  using PostTask = std::function<void(std::function<void()>)>;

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
  // thread of a pool (in no order with other tasks; a library thread waiting
  // for it may run it first). Without a continuation the waiters wake at
  // once. For fulfilling threads that must never run a caller's code.
  template <typename Post>
  void SetResultElsewhere(T&& value, Post&& post) {
    const PostTask to(std::forward<Post>(post));
    Complete([&value](T& slot) { slot = std::move(value); }, kSet, &to);
  }

  // Marks the state broken and completes it, unless it is already set or
  // broken. A promise destroyed unfulfilled calls this.
  void BreakPromise() {
    Complete([](T&) {}, kBroken);
  }

  // Where the user's continuation goes when the state completes, whichever
  // way it completes: `queue` is posted a task that runs it and then wakes
  // the waiters. For back ends whose completion threads must never run a
  // caller's code. A back end's own continuation (internal::ThenInLibrary)
  // still runs where the state completes.
  // REQUIRES: called before any future of the state is handed out.
  void SetContinuationQueue(std::shared_ptr<ContinuationQueue> queue) {
    continuation_queue_ = std::move(queue);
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
      if (std::shared_ptr<WaitDriver> driver = driver_.lock()) {
        // Until the result is in, not until its continuation has run: a
        // continuation handed to the producer's thread must not keep this
        // caller polling for events that are not its own.
        driver->DriveUntil(
            [this] { return status_.load(std::memory_order_acquire) != kPending; });
      }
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
  // leaving `callback` untouched, when the state is complete. `in_library`:
  // the back end's own continuation (internal::ThenInLibrary).
  bool StoreContinuationIfPending(typename Future<T>::Callback& callback, bool in_library) {
    if (status_.load(std::memory_order_acquire) != kPending) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_.load(std::memory_order_relaxed) != kPending) return false;
    if (!continuation_) {
      continuation_ = std::move(callback);
      continuation_in_library_ = in_library;
      // A waiter asleep now waits for the thread that will run it too.
      if (waiters_.load() != 0) cond_.notify_all();
    }
    return true;
  }

 private:
  // Fills and completes the state. A stored continuation runs here, or in
  // a task handed to `post`, or to this thread's sink (see
  // internal::ContinuationSink) unless it is the back end's own; the task
  // then wakes the waiters.
  template <typename Fill>
  void Complete(Fill&& fill, Status status, const PostTask* post = nullptr) {
    if (status_.load(std::memory_order_acquire) != kPending) return;
    typename Future<T>::Callback continuation;
    bool in_library = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (status_.load(std::memory_order_relaxed) != kPending) return;
      fill(value_);  // may throw: the state then stays pending
      status_.store(status, std::memory_order_release);
      continuation.swap(continuation_);
      in_library = continuation_in_library_;
    }
    const std::shared_ptr<ContinuationQueue>* queue = nullptr;
    if (continuation && post == nullptr && !in_library) {
      queue = continuation_queue_ ? &continuation_queue_ : internal::CurrentContinuationSink();
    }
    if (continuation && (post != nullptr || queue != nullptr)) {
      if (std::shared_ptr<FutureState> self = this->weak_from_this().lock()) {
        // The continuation waits in the state until its task runs it (or, for
        // a pool's, a library thread waiting in Take: RunHandedOff). Its last
        // copy (and what it captures) goes on the thread that runs it.
        {
          std::lock_guard<std::mutex> lock(mutex_);
          handed_off_ = std::move(continuation);
          if (queue != nullptr) handed_to_ = *queue;
        }
        std::function<void()> task([self] { self->RunHandedOff(); });
        if (post != nullptr) {
          (*post)(std::move(task));
        } else {
          (*queue)->Post(std::move(task));
        }
        // Waiters asleep look where the continuation went.
        if (waiters_.load() != 0) {
          { std::lock_guard<std::mutex> lock(mutex_); }
          cond_.notify_all();
        }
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

  // Runs the continuation that Complete handed to another thread, unless
  // another thread took it first; then wakes the waiters. Returns whether
  // this thread ran it. Called by the handed task and by library threads
  // waiting in Take for a pool's.
  bool RunHandedOff() {
    typename Future<T>::Callback continuation;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      continuation.swap(handed_off_);
    }
    if (!continuation) return false;
    // handed_to_ stays while it runs: a waiter still waits for that queue's
    // lane (QueueLocked), so a wait that the continuation makes for the
    // waiter is refused.
    RunContinuation(continuation);
    continuation = nullptr;  // its captures go before the waiters resume
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handed_to_.reset();
    }
    WakeWaiters();
    return true;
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

  // The queue whose thread is to run the continuation, or runs it now: the
  // one it was handed to, else the one it will go to (the state's own, or
  // that of the producer lent to its waiters). Null when it runs elsewhere
  // (a pool, the completing thread) or nothing is left to run.
  // REQUIRES: mutex_ held.
  std::shared_ptr<ContinuationQueue> QueueLocked() const {
    if (handed_off_ || handed_to_) return handed_to_;
    if (!continuation_ || continuation_in_library_) return nullptr;
    if (continuation_queue_) return continuation_queue_;
    if (std::shared_ptr<WaitDriver> driver = driver_.lock()) return driver->Continuations();
    return nullptr;
  }

  // Blocks until done_. A caller spins a short while (an answer on loopback
  // then costs no futex round trip on either side), then sleeps on cond_,
  // looking again whenever the continuation moves (stored, handed off):
  //   - handed to a queue whose own thread this is: runs the queued tasks,
  //     in posting order, up to it;
  //   - going to another thread's queue: waits for its lane (refused at
  //     once, by an exception, where that wait would never end);
  //   - handed to a pool and not started: a library thread runs it itself
  //     (the pool's workers may all wait).
  void WaitDone() {
    if (done_.load(std::memory_order_acquire)) return;
    const bool library_thread = OnLibraryThread();
    std::optional<LaneWait> waiting;
    const Lane* waited = nullptr;
    SpinWait* spin = nullptr;  // set once this caller has spun
    for (;;) {
      std::shared_ptr<ContinuationQueue> queue;
      bool handed = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_.load()) break;
        queue = QueueLocked();
        handed = static_cast<bool>(handed_off_);
      }
      const bool own_queue = queue != nullptr && queue->OnQueueThread();
      if (handed && own_queue &&
          queue->RunQueuedUntil([this] { return done_.load(std::memory_order_acquire); })) {
        continue;
      }
      if (handed && queue == nullptr && library_thread && RunHandedOff()) continue;
      const Lane* lane = queue != nullptr && !own_queue ? &queue->lane() : nullptr;
      if (lane != waited) {
        waiting.reset();
        waited = nullptr;
        if (lane != nullptr) {
          waiting.emplace(*lane);
          if (!waiting->Refusal().empty()) {
            throw std::runtime_error("Get refused: " + waiting->Refusal());
          }
          waited = lane;
        }
      }
      if (spin == nullptr) {
        spin = &internal::ThreadSpinWait();
        if (spin->Spin([this] { return done_.load(std::memory_order_acquire); })) return;
        continue;
      }
      std::unique_lock<std::mutex> lock(mutex_);
      waiters_.fetch_add(1);
      const ContinuationQueue* const seen = queue.get();
      cond_.wait(lock, [this, seen, handed] {
        return done_.load() || static_cast<bool>(handed_off_) != handed || QueueLocked().get() != seen;
      });
      waiters_.fetch_sub(1);
    }
    if (spin != nullptr) spin->Woke();
  }

  std::mutex mutex_;  // guards value_ and continuation_ until completion,
                      // handed_off_, handed_to_, the writes of status_, and
                      // the sleeps on cond_
  std::condition_variable cond_;        // signalled once done_ is set, and
                                        // when a continuation is stored or
                                        // handed off
  std::atomic<int32_t> status_{kPending};
  std::atomic<bool> done_{false};       // complete and the continuation has run
  std::atomic<int32_t> waiters_{0};     // callers asleep, or going to sleep, on cond_
  std::atomic<bool> retrieved_{false};  // a Take got the result; set once by CAS
  T value_{};
  typename Future<T>::Callback continuation_;  // run once, on completion
  bool continuation_in_library_ = false;       // continuation_ is the back end's own
  // The continuation once handed to another thread, until one runs it, and
  // the queue it was handed to (null: a pool), until it has run.
  typename Future<T>::Callback handed_off_;
  std::shared_ptr<ContinuationQueue> handed_to_;
  std::weak_ptr<WaitDriver> driver_;  // written before the state is shared
  // Where user continuations go; written before the state is shared.
  std::shared_ptr<ContinuationQueue> continuation_queue_;
};

template <typename T>
T Future<T>::Get() const {
  if (state_ == nullptr) throw std::runtime_error("Invalid Future.");
  return state_->Take();
}

template <typename T>
Future<T>& Future<T>::Then(Callback callback) {
  Attach(std::move(callback), false);
  return *this;
}

template <typename T>
void Future<T>::Attach(Callback callback, bool in_library) const {
  if (state_ == nullptr) return;
  if (!callback) throw std::bad_function_call();
  if (!state_->StoreContinuationIfPending(callback, in_library)) callback(*this);
}

template <typename T>
void internal::ThenInLibrary(const Future<T>& future, std::function<void(Future<T>)> callback) {
  future.Attach(std::move(callback), true);
}

}  // namespace plimb::tesk::common::coordinator::future
