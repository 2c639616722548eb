// KeepAliveDeliveries: the thread on which the lease manager (etcd_lease.h)
// calls its keep-alive receivers, and on which it releases them.
//
// Receivers are user code: they may call any operation of the manager (or of
// the client around it) and wait for its result, and what they capture may do
// the same when it is destroyed. So they never run on the manager's
// completion, schedule or expiry thread, where a wait for another result of
// the manager would never end, and never under a lock of the library: the
// engine posts each delivery here as a task and goes on. Tasks run one at a
// time, in posting order, so one lease's results keep their order and the
// final one stays the last.
//
// Thread-safety: Post, Flush and OnThread from any thread; Stop from one
// thread, once (the manager's destructor). A task is run, then destroyed,
// with no lock held.
//
// Ownership: shared by the manager and its keep-alive records; the thread
// holds a reference of its own, so it may outlive a manager destroyed from
// one of its tasks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/executor/wait_rule.h"

namespace plimb::tesk::common::coordinator::etcd {

class KeepAliveDeliveries : public std::enable_shared_from_this<KeepAliveDeliveries> {
 public:
  // A new object whose thread runs already.
  static std::shared_ptr<KeepAliveDeliveries> Start();
  // REQUIRES: Stop has been called (the thread holds a reference until then).
  ~KeepAliveDeliveries();
  KeepAliveDeliveries(const KeepAliveDeliveries&) = delete;
  KeepAliveDeliveries& operator=(const KeepAliveDeliveries&) = delete;

  // Queues `task`. A task that throws is logged; the thread goes on.
  // REQUIRES: Stop has not returned, or the caller is a task.
  void Post(std::function<void()> task);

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
  KeepAliveDeliveries() = default;
  void Run(std::shared_ptr<KeepAliveDeliveries> self);
  static void RunTask(std::function<void()>& task);

  mutable std::mutex mutex_;  // guards every field below
  std::condition_variable posted_;  // a task came, or Stop
  std::condition_variable ran_;     // `done_` moved
  std::deque<std::function<void()>> tasks_;
  uint64_t posted_count_ = 0;  // tasks posted so far
  uint64_t done_ = 0;          // tasks run (and destroyed) so far
  bool stopping_ = false;
  // Running the tasks: held by the delivery thread while one runs.
  Lane lane_{"etcd-lease-cb"};
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace plimb::tesk::common::coordinator::etcd
