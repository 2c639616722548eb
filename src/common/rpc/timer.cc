#include "common/rpc/timer.h"

#include <pthread.h>

namespace plimb::tesk::rpc {

Timer::Timer() {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "rpc-timer");
    Run();
  });
  thread_.detach();
}

Timer::TaskId Timer::Schedule(Clock::time_point due, std::function<void()> task) {
  bool wake;
  TaskId id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = next_id_++;
    tasks_.emplace(std::make_pair(due, id), std::move(task));
    due_of_.emplace(id, due);
    // The thread wakes by itself no later than wakeup_; a wake-up per
    // schedule would cost a context switch per call.
    wake = due < wakeup_;
    if (wake) wakeup_ = due;
  }
  if (wake) cv_.notify_one();
  return id;
}

bool Timer::Cancel(TaskId id) {
  std::function<void()> task;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  auto it = due_of_.find(id);
  if (it == due_of_.end()) return false;
  auto node = tasks_.find({it->second, id});
  task = std::move(node->second);
  tasks_.erase(node);
  due_of_.erase(it);
  return true;
}

void Timer::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      wakeup_ = Clock::time_point::max();
      cv_.wait(lock);
      continue;
    }
    auto first = tasks_.begin();
    const Clock::time_point due = first->first.first;  // the node may go while waiting
    if (due > Clock::now()) {
      wakeup_ = due;
      cv_.wait_until(lock, due);
      continue;
    }
    std::function<void()> task = std::move(first->second);
    due_of_.erase(first->first.second);
    tasks_.erase(first);
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace plimb::tesk::rpc
