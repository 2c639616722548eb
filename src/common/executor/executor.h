#pragma once

#include <functional>
#include <string_view>

namespace plimb::tesk::common {

// An Executor runs submitted tasks on threads of its own.
//
// Lifecycle: created unstarted; the owner calls Start, later Stop and Join
// (the destructor joins as well). Start, Join and destruction come from one
// owning thread that is not one of the executor's threads; Stop and DoExecute
// may come from any thread, including from tasks.
class Executor {
 public:
  virtual ~Executor() = default;

  // Starts the executor's threads. Returns 0 on success, also when they
  // already run.
  virtual int Start() = 0;

  // Asks the threads to finish once the tasks already accepted have run.
  // Returns at once; from now on DoExecute refuses new tasks.
  virtual void Stop() = 0;

  // Stops the executor and waits for its threads.
  // REQUIRES: not called from one of the executor's threads.
  virtual void Join() = 0;

  // Queues `task`, to run once on one of the executor's threads. `source`
  // and `line` name the submitter for reports about slow tasks; the
  // characters of `source` are not copied, so pass a string literal (or an
  // empty view). Returns true when the task was accepted: it will run.
  // Returns false, leaving `task` untouched, when the executor does not run.
  virtual bool DoExecute(const std::string_view& source, int line,
                         std::function<void()>&& task) = 0;
};

}  // namespace plimb::tesk::common
