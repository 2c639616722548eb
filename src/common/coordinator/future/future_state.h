// FutureState: the state one Promise shares with its Futures: the result, its
// status and the synchronisation. Users hold it only through Promise and
// Future; it is public so a back end can name it.
//
// The state moves once from pending to set or to broken; nothing takes it
// back. The result is taken once: the first Take wins, every later one fails.
// At most one continuation is stored; it runs when the state completes.
//
// Thread-safety: every member may be called from any thread. `mutex_` guards
// the status, the result and the continuation; no callback runs under it, so
// a continuation may use the same state freely.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace plimb::tesk::common::coordinator::future {

namespace internal {
// Logs that a continuation threw `what` while its state completed; the
// completion goes on (waiters still wake).
void ReportContinuationFailure(const char* what) noexcept;
}  // namespace internal

template <typename T>
class FutureState {
 public:
  enum Status : int32_t { kPending = 0, kSet = 1, kBroken = 2 };

  FutureState() = default;
  FutureState(const FutureState&) = delete;
  FutureState& operator=(const FutureState&) = delete;

  // Stores `value` and completes the state, unless it is already set or
  // broken (then nothing happens). Runs a stored continuation on this thread,
  // then wakes every waiter in Take.
  void SetResult(const T& value) {
    Complete([&value](T& slot) { slot = value; }, kSet);
  }
  void SetResult(T&& value) {
    Complete([&value](T& slot) { slot = std::move(value); }, kSet);
  }

  // Marks the state broken and completes it, unless it is already set or
  // broken. A promise destroyed unfulfilled calls this.
  void BreakPromise() {
    Complete([](T&) {}, kBroken);
  }

  // Blocks until the state is complete, then hands out the result. Throws
  // std::runtime_error "Result of Future retrieved already." when any Take
  // came first, else "Broken promise" when the state is broken.
  T Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return status_ != kPending; });
    bool expected = false;
    if (!retrieved_.compare_exchange_strong(expected, true)) {
      throw std::runtime_error("Result of Future retrieved already.");
    }
    if (status_ == kBroken) throw std::runtime_error("Broken promise");
    // Read once: nobody can read the result after this, so move it out.
    return std::move(value_);
  }

  // While the state is pending, stores `continuation` unless one is stored
  // already (then `continuation` is dropped), and returns true. Returns
  // false, leaving `continuation` untouched, when the state is complete.
  bool StoreContinuationIfPending(std::function<void()>& continuation) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ != kPending) return false;
    if (!continuation_) continuation_ = std::move(continuation);
    return true;
  }

 private:
  template <typename Fill>
  void Complete(Fill&& fill, Status status) {
    std::function<void()> continuation;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (status_ != kPending) return;
      fill(value_);  // may throw: the state then stays pending
      status_ = status;
      continuation.swap(continuation_);
    }
    if (continuation) {
      try {
        continuation();
      } catch (const std::exception& e) {
        internal::ReportContinuationFailure(e.what());
      } catch (...) {
        internal::ReportContinuationFailure("unknown exception");
      }
    }
    cond_.notify_all();
  }

  std::mutex mutex_;  // guards status_, value_ and continuation_
  std::condition_variable cond_;  // signalled when the state completes
  Status status_ = kPending;
  std::atomic<bool> retrieved_{false};  // a Take has run; set once by CAS
  T value_{};
  std::function<void()> continuation_;  // run once, on completion
};

}  // namespace plimb::tesk::common::coordinator::future
