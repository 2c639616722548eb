// Timer: the transport's own timer thread, for asynchronous calls' deadlines
// (a synchronous caller watches its own), stream idle timeouts and waits.
//
// Thread-safe: any thread may Schedule or Cancel. Tasks run on the timer's
// thread in due-time order and must be short and never block (they hand
// real work to the WorkerPool). Owned by the Runtime, never destroyed.
//
// Why not the runtime's TimedExecutor: every call schedules a deadline and
// cancels it when the answer comes. This timer takes the call object itself
// (Task) and reuses its map nodes, so a deadline costs no heap allocation;
// TimedExecutor costs three (its two map nodes and the std::function that
// would hold the call) and measured 0.81x this timer's deadlines per second
// (bench/rpc_timer_bench: median of 15 interleaved rounds, ratio 1.23, IQR
// 1.20-1.45, at load 40 on 8 cores).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace plimb::tesk::rpc {

class Timer {
 public:
  using Clock = std::chrono::steady_clock;
  using TaskId = uint64_t;  // 0 is never a task's id

  // A task object that runs as itself (no function object is made for it).
  class Task {
   public:
    virtual void OnTimer() = 0;

   protected:
    ~Task() = default;
  };

  Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Runs `task` once `due` has passed. Returns its id.
  TaskId Schedule(Clock::time_point due, std::function<void()> task);
  // Runs task->OnTimer() once `due` has passed, holding `task` until then.
  TaskId Schedule(Clock::time_point due, std::shared_ptr<Task> task);

  // Removes a task not yet started. True when it was removed (it will not
  // run); false when it already ran, is running, or never existed.
  bool Cancel(TaskId id);

 private:
  struct Entry {
    std::function<void()> function;
    std::shared_ptr<Task> task;
    void Run() {
      if (function) function();
      if (task) task->OnTimer();
    }
  };
  using TaskMap = std::map<std::pair<Clock::time_point, TaskId>, Entry>;
  using DueMap = std::unordered_map<TaskId, Clock::time_point>;

  TaskId Add(Clock::time_point due, Entry entry);
  // Takes the task `at` out of both maps, keeping their nodes for reuse
  // (a timer per call costs no allocation). REQUIRES: mu_ held.
  Entry Remove(TaskMap::iterator at, DueMap::iterator due);

  void Run();

  std::mutex mu_;               // guards everything below
  std::condition_variable cv_;  // signalled when an earlier task arrives
  uint64_t next_id_ = 1;
  TaskMap tasks_;
  DueMap due_of_;
  std::vector<TaskMap::node_type> spare_tasks_;
  std::vector<DueMap::node_type> spare_due_;
  // When the timer thread wakes next (max(): it waits for a task).
  Clock::time_point wakeup_ = Clock::time_point::max();
  std::thread thread_;
};

}  // namespace plimb::tesk::rpc
