/*
 * Runs posted tasks in turn on a thread that Post starts when the first one arrives. Post, Run,
 * Stop and Flush share the queue, two counters and the state flags under one mutex, which RunFront
 * lets go of while a task runs. Stop only asks for the end: Run empties the queue, then sets
 * ended_, and from then on Post passes tasks to RunWithoutThread.
 */
#include "common/coordinator/etcd/delivery_thread.h"

#include <exception>
#include <system_error>
#include <utility>

#include "common/executor/library_thread.h"
#include "common/executor/thread_name.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::etcd {

std::shared_ptr<DeliveryThread> DeliveryThread::Create(const std::string& name) {
  return std::shared_ptr<DeliveryThread>(new DeliveryThread(name));
}

DeliveryThread::~DeliveryThread() = default;

void DeliveryThread::Post(std::function<void()> task) {
  bool no_thread = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ended_ && !started_) {
      try {
        // The thread's first look at the queue takes the mutex: it sees its
        // id and this task.
        thread_ = std::thread(&DeliveryThread::Run, this, shared_from_this());
        thread_id_ = thread_.get_id();
        started_ = true;
      } catch (const std::system_error& e) {
        no_thread = true;
        TESK_LOG(coordinator_logger, error) << "no thread for " << name_ << " (" << e.what()
                                            << "): a delivery runs on a thread of its own";
      }
    }
    if (started_ && !ended_) {
      tasks_.push_back(std::move(task));
      ++posted_count_;
      // Marks the task as queued: a moved-from std::function need not be empty, and the test below
      // relies on it.
      task = nullptr;
    }
  }
  if (task == nullptr) {
    posted_.notify_one();
    return;
  }
  RunWithoutThread(std::move(task), no_thread);
}

void DeliveryThread::RunWithoutThread(std::function<void()> task, bool no_thread) {
  // The caller may hold a lock of its own (a keep-alive record's) when the
  // thread could not start: the task never runs here then.
  if (no_thread || OnLibraryThread()) {
    FinishElsewhere([task = std::move(task)]() mutable { RunTask(task); });
  } else {
    RunTask(task);
  }
}

bool DeliveryThread::Flush() {
  const LaneWait waiting(lane_);
  if (!waiting.Refusal().empty()) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  // Fixed at entry, so later posts do not lengthen the wait: with 5 posted and 3 done, it waits
  // for done_ to reach 5.
  const uint64_t target = posted_count_;
  ran_.wait(lock, [this, target] { return done_ >= target; });
  return true;
}

bool DeliveryThread::OnQueueThread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_ && std::this_thread::get_id() == thread_id_;
}

// False only if the queue was empty at entry; done() is asked after a task has run, with mutex_
// released.
bool DeliveryThread::RunQueuedUntil(const std::function<bool()>& done) {
  bool ran = false;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!tasks_.empty()) {
    RunFront(lock);
    ran = true;
    lock.unlock();
    if (done()) return true;
    lock.lock();
  }
  return ran;
}

void DeliveryThread::Stop() {
  bool joinable = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (!started_) ended_ = true;  // nothing ran: nothing to finish
    joinable = started_;
  }
  posted_.notify_one();
  if (!joinable) return;
  if (OnQueueThread()) {
    // A thread cannot join itself; Run's self reference keeps the object alive once detached.
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

void DeliveryThread::Run(std::shared_ptr<DeliveryThread> self) {
  SetCurrentThreadName(name_);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    posted_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    // The wait ends with an empty queue only when stopping_ is set, so queued tasks run first.
    if (tasks_.empty()) break;
    RunFront(lock);
  }
  // Set under the lock that found the queue empty, so no Post can slip in a task that nobody would
  // run.
  ended_ = true;
  lock.unlock();
  // The last reference may be this one (Stop was called from a task).
  self.reset();
}

void DeliveryThread::RunFront(std::unique_lock<std::mutex>& lock) {
  // Taken off the queue before the unlock, so a task that calls RunQueuedUntil goes on with the
  // next one, not itself.
  std::function<void()> task = std::move(tasks_.front());
  tasks_.pop_front();
  lock.unlock();
  {
    const LaneHold running(lane_);
    RunTask(task);
    task = nullptr;  // what it captured goes now, with no lock held
  }
  lock.lock();
  ++done_;
  ran_.notify_all();
}

void DeliveryThread::RunTask(std::function<void()>& task) {
  // An exception leaving a thread's function would end the process; caught here, it also lets
  // RunFront count the task.
  try {
    task();
  } catch (const std::exception& e) {
    TESK_LOG(coordinator_logger, error) << "keepalive receiver threw: " << e.what();
  } catch (...) {
    TESK_LOG(coordinator_logger, error) << "keepalive receiver threw an unknown exception.";
  }
}

}  // namespace plimb::tesk::common::coordinator::etcd
