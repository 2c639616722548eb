// Promise: the fulfilling side of an asynchronous coordinator operation. A
// back end keeps it and sets the result, once, from one of its own threads;
// the futures taken from it then see the result.
//
// A Promise creates its state when it is built and holds it until it is
// destroyed. It is not copied or moved: where several places may fulfil one
// operation, they share the promise through a std::shared_ptr. A promise
// destroyed without a result breaks its state, so no caller waits for ever on
// a back end that gave up; a result set before stays readable.
//
// Thread-safety: SetResult may be called from any thread, concurrently with
// Get and Then on the futures; only the first SetResult counts.
#pragma once

#include <memory>
#include <utility>

#include "common/coordinator/future/future.h"

namespace plimb::tesk::common::coordinator::future {

template <typename T>
class Promise {
 public:
  Promise() : state_(std::make_shared<FutureState<T>>()) {}
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  // Breaks the state unless it was set.
  ~Promise() { state_->BreakPromise(); }

  // Lends `driver` to the callers that wait on this promise's futures
  // (FutureState::SetWaitDriver). REQUIRES: before GetFuture.
  void SetWaitDriver(std::weak_ptr<WaitDriver> driver) { state_->SetWaitDriver(std::move(driver)); }

  // Sends the user's continuation of this promise's state to `queue`
  // (FutureState::SetContinuationQueue). REQUIRES: before GetFuture.
  void SetContinuationQueue(std::shared_ptr<ContinuationQueue> queue) {
    state_->SetContinuationQueue(std::move(queue));
  }

  // A future of this promise's state; all of them share one result.
  Future<T> GetFuture() const { return Future<T>(state_); }

  // Sets the result unless it was set already; later calls change nothing.
  // Runs a stored continuation on this thread before waking waiters.
  void SetResult(const T& value) { state_->SetResult(value); }
  void SetResult(T&& value) { state_->SetResult(std::move(value)); }
  // Sets the result; a stored continuation runs in a task handed to `post`
  // (see FutureState::SetResultElsewhere), never on this thread.
  template <typename Post>
  void SetResultElsewhere(T&& value, Post&& post) {
    state_->SetResultElsewhere(std::move(value), std::forward<Post>(post));
  }

 private:
  std::shared_ptr<FutureState<T>> state_;  // never null
};

}  // namespace plimb::tesk::common::coordinator::future
