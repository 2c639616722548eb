// Future: the caller's side of an asynchronous coordinator operation, a
// shared reference to a FutureState. Every coordinator operation returns one
// at once; its back end fulfils the matching Promise later from one of its
// own threads.
//
// The result is read once: the first Get on any future of a state takes it,
// every later Get throws. A default-built future has no state (is invalid).
// Copies share the state; a Future is cheap to copy and to pass by value.
//
// Thread-safety: any thread may call Get and Then, also on copies of one
// future at once. Where a continuation runs: on the thread that fulfils or
// breaks the promise when attached before that; at once on the thread that
// calls Then when the state is already complete. A continuation that must not
// run on a back end's thread has to hand its work on itself.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "common/coordinator/future/future_state.h"

namespace plimb::tesk::common::coordinator::future {

template <typename T>
class Future {
 public:
  using Callback = std::function<void(Future<T>)>;

  // An invalid future: no state.
  Future() = default;
  explicit Future(std::shared_ptr<FutureState<T>> state) : state_(std::move(state)) {}

  bool Valid() const { return state_ != nullptr; }

  // Blocks, without a time limit, until the promise is fulfilled or broken,
  // and returns the result. Throws std::runtime_error: "Invalid Future." for
  // a future without a state, "Result of Future retrieved already." when a
  // Get on this state came first, "Broken promise" when the promise was
  // destroyed unfulfilled.
  T Get() const {
    if (state_ == nullptr) throw std::runtime_error("Invalid Future.");
    return state_->Take();
  }

  // Arranges for `callback` to be called with a future of this state once
  // the state is complete (see the header comment for the thread), and
  // returns this future. A state keeps at most one continuation: when one is
  // already stored, `callback` is dropped. On a future without a state,
  // nothing happens. A continuation that throws on the fulfilling thread is
  // logged and dropped; one called at once here throws to the caller.
  // Throws std::bad_function_call when `callback` is empty and this future
  // has a state.
  Future& Then(Callback callback) {
    if (state_ == nullptr) return *this;
    if (!callback) throw std::bad_function_call();
    // The stored continuation holds the state weakly: it never keeps its own
    // state alive.
    std::function<void()> continuation =
        [weak = std::weak_ptr<FutureState<T>>(state_), callback] {
          if (auto state = weak.lock()) callback(Future<T>(std::move(state)));
        };
    if (!state_->StoreContinuationIfPending(continuation)) callback(*this);
    return *this;
  }

 private:
  std::shared_ptr<FutureState<T>> state_;
};

}  // namespace plimb::tesk::common::coordinator::future
