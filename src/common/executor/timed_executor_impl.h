#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/chrono.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "common/executor/executor.h"
#include "common/executor/timed_executor.h"

namespace plimb::tesk::common {

// The timer: one thread ("exec-timer:{i}", i counting the timers' threads of
// the process from 1) sleeps until the earliest time point, collects the due
// tasks and runs them itself, or hands them to `executor` when one is given
// (a task that pool refuses is dropped). A task that throws, or is empty, is
// logged at error on common_logger and the timer goes on.
//
// Scheduling wakes the thread only when the new task is the earliest;
// cancelling does not wake it. Scheduling and cancelling cost O(log n).
// Threads: as TimedExecutor. The timer thread uses `this`: Join (run by the
// destructor) ends it first.
class TimedExecutorImpl final : public TimedExecutor {
 public:
  using Clock = boost::chrono::steady_clock;

  // `executor` runs the due tasks, or null for the timer thread to run them.
  // REQUIRES: `executor`, when given, outlives the timer.
  explicit TimedExecutorImpl(Executor* executor);
  ~TimedExecutorImpl() override;

  TimedExecutorImpl(const TimedExecutorImpl&) = delete;
  TimedExecutorImpl& operator=(const TimedExecutorImpl&) = delete;

  int Start() override;
  void Stop() override;
  void Join() override;
  bool Cancel(uint64_t id) override;
  uint64_t DoExecuteAt(const std::string_view& source, int line,
                       std::chrono::steady_clock::time_point due,
                       std::function<void()>&& task) override;
  // As above, with a time point of the Boost.Chrono steady clock.
  uint64_t DoExecuteAt(const std::string_view& source, int line, Clock::time_point due,
                       std::function<void()>&& task);

 private:
  struct Task {
    uint64_t id = 0;
    std::function<void()> func;
    std::string_view source;  // not owned: the submitter's literal
    int line = 0;
  };
  // Several tasks may share a time point; they keep the order of scheduling.
  using TaskMap = std::multimap<Clock::time_point, Task>;

  // Waits for due tasks and moves them, in order, to the end of `due`.
  void GetTimesupCalls(std::vector<Task>* due);
  void Routine();
  void Run(Task* task);

  Executor* const executor_;  // not owned; null: the timer thread runs tasks
  // guards last_id_, timed_tasks_, task_time_points_, stopped_ and dropping_ writes
  boost::mutex mutex_;
  boost::condition_variable cond_;  // the timer thread waits on it; lock order: mutex_ first
  uint64_t last_id_ = 0;
  TaskMap timed_tasks_;
  // Every task of timed_tasks_ by id, and nothing else.
  std::unordered_map<uint64_t, TaskMap::iterator> task_time_points_;
  boost::thread thread_;  // owner thread only
  std::atomic<bool> stopped_{false};  // written under mutex_, read by the timer thread
  // Set by the destructor: the timer thread runs (or hands over) nothing
  // more, not even the tasks it has already collected.
  std::atomic<bool> dropping_{false};

  // Numbers the names of every timer thread of the process, from 1.
  static std::atomic<int> s_index_;
};

// New timers, not started: call Start. The first hands due tasks to
// `executor`, which must outlive the timer; the second runs them itself.
std::unique_ptr<TimedExecutorImpl> NewTimer(Executor* executor);
std::unique_ptr<TimedExecutorImpl> NewTimer();

}  // namespace plimb::tesk::common
