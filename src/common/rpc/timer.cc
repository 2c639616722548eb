/*
 * Runs tasks at their due times on one detached thread. Adding a task fills two maps under mu_,
 * one ordered by due time and id for the thread, one from id to due time for Cancel; both always
 * change together. The thread sleeps until the earliest entry is due, takes it out and calls it
 * with the lock released.
 */
#include "common/rpc/timer.h"

#include "common/executor/thread_name.h"

namespace plimb::tesk::rpc {
namespace {

// Nodes kept for reuse at most.
constexpr size_t kSpareNodes = 256;

}  // namespace

Timer::Timer() {
  // Reserved up front: Remove stops at kSpareNodes, so its push_back never reallocates.
  spare_tasks_.reserve(kSpareNodes);
  spare_due_.reserve(kSpareNodes);
  thread_ = std::thread([this] {
    common::SetCurrentThreadName("rpc-timer");
    Run();
  });
  thread_.detach();
}

Timer::TaskId Timer::Schedule(Clock::time_point due, std::function<void()> task) {
  return Add(due, Entry{std::move(task), nullptr});
}

Timer::TaskId Timer::Schedule(Clock::time_point due, std::shared_ptr<Task> task) {
  return Add(due, Entry{nullptr, std::move(task)});
}

Timer::TaskId Timer::Add(Clock::time_point due, Entry entry) {
  bool wake;
  TaskId id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = next_id_++;
    if (spare_tasks_.empty()) {
      tasks_.emplace(std::make_pair(due, id), std::move(entry));
    } else {
      TaskMap::node_type node = std::move(spare_tasks_.back());
      spare_tasks_.pop_back();
      // An extracted node's key is writable, so reuse needs no allocation.
      node.key() = std::make_pair(due, id);
      node.mapped() = std::move(entry);
      tasks_.insert(std::move(node));
    }
    if (spare_due_.empty()) {
      due_of_.emplace(id, due);
    } else {
      DueMap::node_type node = std::move(spare_due_.back());
      spare_due_.pop_back();
      node.key() = id;
      node.mapped() = due;
      due_of_.insert(std::move(node));
    }
    // The thread wakes by itself no later than wakeup_; a wake-up per
    // schedule would cost a context switch per call.
    wake = due < wakeup_;
    // Lowering it spares later schedules a notify: with wakeup_ at 100 ms, a task due at 50 wakes
    // the thread, a following one at 70 does not.
    if (wake) wakeup_ = due;
  }
  if (wake) cv_.notify_one();
  return id;
}

Timer::Entry Timer::Remove(TaskMap::iterator at, DueMap::iterator due) {
  TaskMap::node_type task = tasks_.extract(at);
  DueMap::node_type due_node = due_of_.extract(due);
  Entry entry = std::move(task.mapped());
  if (spare_tasks_.size() < kSpareNodes) spare_tasks_.push_back(std::move(task));
  if (spare_due_.size() < kSpareNodes) spare_due_.push_back(std::move(due_node));
  return entry;
}

bool Timer::Cancel(TaskId id) {
  Entry task;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  auto it = due_of_.find(id);
  if (it == due_of_.end()) return false;
  task = Remove(tasks_.find({it->second, id}), it);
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
      // Starts over after any wake-up: the first task may be cancelled or a sooner one added.
      continue;
    }
    Entry task = Remove(first, due_of_.find(first->first.second));
    // Unlocked so that the task may itself call Schedule or Cancel; mu_ is not recursive.
    lock.unlock();
    task.Run();
    task = Entry();
    lock.lock();
  }
}

}  // namespace plimb::tesk::rpc
