// Closures for calls: NewCallback binds a function (or a member function of
// an object) to arguments and deletes itself after its single Run;
// ClosureGuard runs a closure when the scope ends unless released;
// RunInWorker hands a task to the threads that run `done` closures.
//
// Thread-safety: a closure is run once, by one thread.
#pragma once

#include <google/protobuf/stubs/callback.h>

#include <functional>
#include <tuple>
#include <utility>

namespace plimb::tesk::rpc {

namespace internal {

template <typename F, typename... Args>
class BoundClosure final : public google::protobuf::Closure {
 public:
  BoundClosure(F f, Args... args) : f_(std::move(f)), args_(std::move(args)...) {}
  void Run() override {
    std::apply(f_, std::move(args_));
    delete this;
  }

 private:
  F f_;
  std::tuple<Args...> args_;
};

}  // namespace internal

// A self-deleting closure that calls `function(args...)` once. The
// arguments are copied (or moved) into the closure.
template <typename R, typename... Params, typename... Args>
google::protobuf::Closure* NewCallback(R (*function)(Params...), Args&&... args) {
  return new internal::BoundClosure<R (*)(Params...), std::decay_t<Args>...>(
      function, std::forward<Args>(args)...);
}

// A self-deleting closure that calls `(object->*method)(args...)` once.
// REQUIRES: `object` outlives the closure's run.
template <typename T, typename R, typename... Params, typename... Args>
google::protobuf::Closure* NewCallback(T* object, R (T::*method)(Params...), Args&&... args) {
  auto call = [object, method](auto&&... a) { (object->*method)(std::forward<decltype(a)>(a)...); };
  return new internal::BoundClosure<decltype(call), std::decay_t<Args>...>(
      call, std::forward<Args>(args)...);
}

// Runs `done` when the guard goes out of scope, unless released first.
class ClosureGuard {
 public:
  ClosureGuard() = default;
  explicit ClosureGuard(google::protobuf::Closure* done) : done_(done) {}
  ~ClosureGuard() {
    if (done_ != nullptr) done_->Run();
  }
  ClosureGuard(const ClosureGuard&) = delete;
  ClosureGuard& operator=(const ClosureGuard&) = delete;

  // Gives up the closure without running it.
  google::protobuf::Closure* release() {
    google::protobuf::Closure* done = done_;
    done_ = nullptr;
    return done;
  }
  // Runs the current closure (if any) and guards `done` instead.
  void reset(google::protobuf::Closure* done) {
    if (done_ != nullptr) done_->Run();
    done_ = done;
  }
  bool empty() const { return done_ == nullptr; }

 private:
  google::protobuf::Closure* done_ = nullptr;
};

// Runs `task` once on one of the transport's worker threads (those that run
// the `done` closures of calls), never on the calling thread, soon and in
// the order of submission. Thread-safe; never blocks. For a completion that
// runs where a call ended (Controller::set_done_runs_inline, possibly an I/O
// thread) and must hand on work that may block or run a caller's code.
// A task must not throw.
void RunInWorker(std::function<void()> task);

}  // namespace plimb::tesk::rpc
