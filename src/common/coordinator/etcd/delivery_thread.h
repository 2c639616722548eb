// DeliveryThread: a thread of its own on which an etcd object runs the user's
// code that it delivers (the lease manager's keep-alive receivers, the
// continuations of the lease manager's and the lock's futures), and on which
// it releases that code.
//
// User code may call any operation of the object (or of the client around
// it) and wait for its result, and what it captures may do the same when it
// is destroyed. So it never runs on the object's completion, schedule or
// expiry thread, whose work such a result needs, and never under a lock of
// the library: the object posts each delivery here as a task and goes on.
// Tasks run one at a time, in posting order, so one lease's results keep
// their order and the final one stays the last. The thread holds its Lane
// while a task runs (common/executor/wait_rule.h), so a Flush that would
// wait for itself is refused.
//
// Thread-safety: Post, PostOrRunHere, Flush and OnThread from any thread;
// Stop from one thread, once (the owner's destructor). A task is run, then
// destroyed, with no lock held.
//
// Ownership: shared by the owner and whatever posts to it; the thread holds
// a reference of its own, so it may outlive an owner destroyed from one of
// its tasks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/executor/wait_rule.h"

namespace plimb::tesk::common::coordinator::etcd {

class DeliveryThread : public std::enable_shared_from_this<DeliveryThread> {
 public:
  // A new object whose thread, named `name`, runs already.
  static std::shared_ptr<DeliveryThread> Start(const std::string& name);
  // REQUIRES: Stop has been called (the thread holds a reference until then).
  ~DeliveryThread();
  DeliveryThread(const DeliveryThread&) = delete;
  DeliveryThread& operator=(const DeliveryThread&) = delete;

  // Queues `task`. A task that throws is logged; the thread goes on.
  // REQUIRES: Stop has not returned, or the caller is a task.
  void Post(std::function<void()> task);

  // Queues `task` while the thread runs; once it has ended (after Stop), runs
  // `task` on the calling thread instead. For the continuations of futures
  // that may complete during or after the owner's shut-down.
  void PostOrRunHere(std::function<void()> task);

  // PostOrRunHere on this thread, as a function that holds it: where a
  // promise sends its user's continuation (Promise::SetContinuationPost).
  std::function<void(std::function<void()>)> Poster() {
    return [self = shared_from_this()](std::function<void()> task) {
      self->PostOrRunHere(std::move(task));
    };
  }

  // Waits until every task posted before the call has run. Returns at once,
  // false, where that wait would never end (common/executor/wait_rule.h): on
  // the delivery thread itself (its own tasks come after the one running),
  // or on a thread that a running task waits for. True once they have run.
  bool Flush();

  // Whether the calling thread is the delivery thread.
  bool OnThread() const;

  // Runs what is queued, then ends the thread; joins it, unless called on
  // the delivery thread (from a task): then the thread finishes the queue
  // after the task and ends by itself.
  void Stop();

 private:
  explicit DeliveryThread(const std::string& name) : lane_(name) {}
  void Run(std::shared_ptr<DeliveryThread> self, std::string name);
  static void RunTask(std::function<void()>& task);

  mutable std::mutex mutex_;  // guards every field below but lane_
  std::condition_variable posted_;  // a task came, or Stop
  std::condition_variable ran_;     // `done_` moved
  std::deque<std::function<void()>> tasks_;
  uint64_t posted_count_ = 0;  // tasks posted so far
  uint64_t done_ = 0;          // tasks run (and destroyed) so far
  bool stopping_ = false;
  bool ended_ = false;  // the thread takes no more tasks
  // Running the tasks: held by the delivery thread while one runs.
  Lane lane_;
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace plimb::tesk::common::coordinator::etcd
