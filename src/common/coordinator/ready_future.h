// ReadyFuture: a future whose result is already set, for operations that
// answer at once (unsupported operations, base-class bodies).
#pragma once

#include <utility>

#include "common/coordinator/error.h"
#include "common/coordinator/future/future.h"
#include "common/coordinator/future/promise.h"

namespace plimb::tesk::common::coordinator {

// Returns a future whose Get returns `result` at once.
template <typename T>
future::Future<T> ReadyFuture(T result) {
  future::Promise<T> promise;
  promise.SetResult(std::move(result));
  return promise.GetFuture();
}

// Returns a ready future of a default T whose `error` is `error`.
template <typename T>
future::Future<T> ReadyError(Error error) {
  T result;
  result.error = std::move(error);
  return ReadyFuture(std::move(result));
}

}  // namespace plimb::tesk::common::coordinator
