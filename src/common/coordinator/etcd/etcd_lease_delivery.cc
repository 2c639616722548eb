/*
 * Runs posted tasks one after another on a single thread, which Start creates and which holds a
 * reference to its own object. Post appends to the queue and wakes Run; Run takes the front task,
 * runs and destroys it unlocked, then counts it in done_. Flush compares that count with the
 * number posted when it was called. Stop raises a flag that Run heeds once the queue is empty, so
 * queued tasks still run.
 */
#include "common/coordinator/etcd/etcd_lease_delivery.h"

#include <exception>
#include <utility>

#include "common/executor/thread_name.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::etcd {

std::shared_ptr<KeepAliveDeliveries> KeepAliveDeliveries::Start() {
  std::shared_ptr<KeepAliveDeliveries> deliveries(new KeepAliveDeliveries());
  // The thread's first look at the queue takes the mutex: it sees its id.
  std::lock_guard<std::mutex> lock(deliveries->mutex_);
  deliveries->thread_ = std::thread(&KeepAliveDeliveries::Run, deliveries.get(), deliveries);
  deliveries->thread_id_ = deliveries->thread_.get_id();
  return deliveries;
}

// A std::thread that is still joinable ends the process when destroyed, so Stop must have joined
// or detached thread_ by now.
KeepAliveDeliveries::~KeepAliveDeliveries() = default;

void KeepAliveDeliveries::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    ++posted_count_;
  }
  posted_.notify_one();
}

bool KeepAliveDeliveries::Flush() {
  const LaneWait waiting(lane_);
  if (!waiting.Refusal().empty()) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  // With 5 tasks posted and 3 done the wait ends at done_ == 5; tasks posted later do not prolong
  // it.
  const uint64_t target = posted_count_;
  ran_.wait(lock, [this, target] { return done_ >= target; });
  return true;
}

bool KeepAliveDeliveries::OnThread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::this_thread::get_id() == thread_id_;
}

void KeepAliveDeliveries::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  posted_.notify_one();
  // OnThread locks mutex_, which is not recursive, so the block above has to release it first.
  if (OnThread()) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

void KeepAliveDeliveries::Run(std::shared_ptr<KeepAliveDeliveries> self) {
  SetCurrentThreadName("etcd-lease-cb");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    posted_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) break;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    {
      const LaneHold running(lane_);
      RunTask(task);
      task = nullptr;  // what it captured goes now, with no lock held
    }
    lock.lock();
    // Counted after the task is destroyed, so Flush also waits for the release of its captures.
    ++done_;
    ran_.notify_all();
  }
  // The mutex is a member: it must be unlocked before the reset below can destroy the object.
  lock.unlock();
  // The last reference may be this one (Stop was called from a task).
  self.reset();
}

void KeepAliveDeliveries::RunTask(std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    TESK_LOG(coordinator_logger, error) << "keepalive receiver threw: " << e.what();
  } catch (...) {
    TESK_LOG(coordinator_logger, error) << "keepalive receiver threw an unknown exception.";
  }
}

}  // namespace plimb::tesk::common::coordinator::etcd
