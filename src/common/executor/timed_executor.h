#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace plimb::tesk::common {

// A TimedExecutor runs each scheduled task once, at or soon after its time
// point on the monotonic clock, in time-point order (equal time points in
// the order of scheduling). Every accepted task has an id, by which it can be
// cancelled until it is due.
//
// Lifecycle: created (tasks are accepted and wait for Start) -> Start ->
// running -> Stop -> stopping (tasks already due still run; new ones are
// refused) -> Join -> back to created, with the tasks not yet due discarded.
// Destruction drops every task that has not begun, due ones included, and
// waits only for a task already running.
//
// Threads: DoExecuteAt, Cancel and Stop from any thread, tasks included.
// Start, Join and destruction from one owning thread, never from a task of
// a timer that runs its tasks itself.
class TimedExecutor {
 public:
  virtual ~TimedExecutor() = default;

  // Starts the timer thread. Returns 0, also when it already runs.
  virtual int Start() = 0;

  // Asks the timer thread to finish once it has run (or handed over) the
  // tasks already due. Returns at once.
  virtual void Stop() = 0;

  // Stops the timer, waits for its thread and discards the tasks not run.
  virtual void Join() = 0;

  // Removes the task `id` if it is not yet due. Returns true when it was
  // removed (it will not run), false for 0, an unknown id, or a task already
  // collected to run, cancelled or discarded.
  virtual bool Cancel(uint64_t id) = 0;

  // Schedules `task` to run once `due` has passed (a past `due` runs at once;
  // a `due` of time_point::max() never comes). `source` and `line` name the
  // submitter for reports; the characters of `source` are not copied, so pass
  // a string literal or an empty view. Returns the task's id, counted from 1,
  // or 0, leaving `task` untouched, when the timer is stopping.
  virtual uint64_t DoExecuteAt(const std::string_view& source, int line,
                               std::chrono::steady_clock::time_point due,
                               std::function<void()>&& task) = 0;
};

}  // namespace plimb::tesk::common
