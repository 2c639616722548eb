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
// their order and the final one stays the last, and continuations run in
// turn with the receivers. The thread holds its Lane while a task runs
// (common/executor/wait_rule.h), so a Flush that would wait for itself is
// refused, and so is a Get elsewhere that waits for a continuation queued
// here while this thread waits for that one. A task that waits in Get for a
// continuation queued here runs the tasks queued before it, and then it,
// itself (future::ContinuationQueue): still one at a time and in order.
//
// The thread starts with the first task posted: an object that never
// delivers anything costs no thread.
//
// Thread-safety: Post, Flush, OnQueueThread and the ContinuationQueue calls
// from any thread (RunQueuedUntil from the delivery thread); Stop from one
// thread, once (the owner's destructor). A task is run, then destroyed, with
// no lock held.
//
// Ownership: shared by the owner and whatever posts to it (a promise holds
// it as its continuation queue); the thread holds a reference of its own, so
// it may outlive an owner destroyed from one of its tasks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/coordinator/future/continuation_queue.h"
#include "common/executor/wait_rule.h"

namespace plimb::tesk::common::coordinator::etcd {

class DeliveryThread final : public future::ContinuationQueue,
                             public std::enable_shared_from_this<DeliveryThread> {
 public:
  // A new object whose thread, named `name`, starts with its first task.
  static std::shared_ptr<DeliveryThread> Create(const std::string& name);
  // REQUIRES: Stop has been called (the thread holds a reference until then).
  ~DeliveryThread();
  DeliveryThread(const DeliveryThread&) = delete;
  DeliveryThread& operator=(const DeliveryThread&) = delete;

  // Queues `task` while the thread takes tasks. Once it has ended (after
  // Stop), runs `task` where it may wait: on the calling thread, unless that
  // is one of the library's (a completion thread answering for an object
  // that is gone), which hands it to a thread of its own (FinishElsewhere).
  // When the thread cannot be started (the process is at its thread limit),
  // the task goes to a thread of its own too (in no order with the others),
  // with an error record. A task that throws is logged;
  // the thread goes on. Also future::ContinuationQueue's Post, for the
  // continuations of futures that may complete during or after the owner's
  // shut-down.
  void Post(std::function<void()> task) override;

  // Waits until every task posted before the call has run. Returns at once,
  // false, where that wait would never end (common/executor/wait_rule.h): on
  // the delivery thread itself (its own tasks come after the one running),
  // or on a thread that a running task waits for. True once they have run.
  bool Flush();

  // future::ContinuationQueue.
  const Lane& lane() const override { return lane_; }
  // Whether the calling thread is the delivery thread.
  bool OnQueueThread() const override;
  bool RunQueuedUntil(const std::function<bool()>& done) override;

  // Runs what is queued, then ends the thread; joins it, unless called on
  // the delivery thread (from a task): then the thread finishes the queue
  // after the task and ends by itself.
  void Stop();

 private:
  explicit DeliveryThread(const std::string& name) : name_(name), lane_(name) {}
  void Run(std::shared_ptr<DeliveryThread> self);
  // Runs the task at the front of the queue with the lane held, then counts
  // it done. REQUIRES: `lock` holds mutex_, the queue is not empty, the
  // caller is the delivery thread; `lock` is held again on return.
  void RunFront(std::unique_lock<std::mutex>& lock);
  static void RunTask(std::function<void()>& task);
  // Runs `task` where a task may wait, for a thread that has ended, or
  // could not start (`no_thread`; see Post).
  static void RunWithoutThread(std::function<void()> task, bool no_thread);

  const std::string name_;
  mutable std::mutex mutex_;  // guards every field below but lane_
  std::condition_variable posted_;  // a task came, or Stop
  std::condition_variable ran_;     // `done_` moved
  std::deque<std::function<void()>> tasks_;
  uint64_t posted_count_ = 0;  // tasks queued so far
  uint64_t done_ = 0;          // tasks run (and destroyed) so far
  bool started_ = false;       // the thread was started
  bool stopping_ = false;
  bool ended_ = false;  // the thread takes no more tasks
  // Running the tasks: held by the delivery thread while one runs.
  Lane lane_;
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace plimb::tesk::common::coordinator::etcd
