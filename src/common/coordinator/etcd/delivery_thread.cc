#include "common/coordinator/etcd/delivery_thread.h"

#include <exception>
#include <utility>

#include "common/executor/thread_name.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::etcd {

std::shared_ptr<DeliveryThread> DeliveryThread::Start(const std::string& name) {
  std::shared_ptr<DeliveryThread> deliveries(new DeliveryThread(name));
  // The thread's first look at the queue takes the mutex: it sees its id.
  std::lock_guard<std::mutex> lock(deliveries->mutex_);
  deliveries->thread_ = std::thread(&DeliveryThread::Run, deliveries.get(), deliveries, name);
  deliveries->thread_id_ = deliveries->thread_.get_id();
  return deliveries;
}

DeliveryThread::~DeliveryThread() = default;

void DeliveryThread::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    ++posted_count_;
  }
  posted_.notify_one();
}

void DeliveryThread::PostOrRunHere(std::function<void()> task) {
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ended_) {
      tasks_.push_back(std::move(task));
      ++posted_count_;
      queued = true;
    }
  }
  if (queued) {
    posted_.notify_one();
    return;
  }
  RunTask(task);
}

bool DeliveryThread::Flush() {
  const LaneWait waiting(lane_);
  if (!waiting.Refusal().empty()) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t target = posted_count_;
  ran_.wait(lock, [this, target] { return done_ >= target; });
  return true;
}

bool DeliveryThread::OnThread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::this_thread::get_id() == thread_id_;
}

void DeliveryThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  posted_.notify_one();
  if (OnThread()) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

void DeliveryThread::Run(std::shared_ptr<DeliveryThread> self, std::string name) {
  SetCurrentThreadName(name);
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
    ++done_;
    ran_.notify_all();
  }
  ended_ = true;
  lock.unlock();
  // The last reference may be this one (Stop was called from a task).
  self.reset();
}

void DeliveryThread::RunTask(std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    TESK_LOG(coordinator_logger, error) << "keepalive receiver threw: " << e.what();
  } catch (...) {
    TESK_LOG(coordinator_logger, error) << "keepalive receiver threw an unknown exception.";
  }
}

}  // namespace plimb::tesk::common::coordinator::etcd
