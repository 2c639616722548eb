// TaskQueue: the native back end's queue of callbacks (watch events, watch
// retries, notification results) waiting for a thread that calls
// Client::Completion.
//
// A bounded, lock-free multi-producer multi-consumer FIFO of owned Tasks,
// with all its storage reserved at construction: a push never allocates and
// never blocks, it fails when the queue is full. The queue owns the tasks in
// it; whoever pops a task runs and destroys it. Tasks still queued when the
// queue is drained or destroyed are destroyed unrun, which releases whatever
// their functions captured.
//
// Thread-safe: any number of threads may push and pop at once.
#pragma once

#include <boost/lockfree/queue.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace plimb::tesk::common::coordinator::teskclient {

// One queued callback.
struct Task {
  explicit Task(std::function<void()> fn) : fn(std::move(fn)) {}
  std::function<void()> fn;
};

class TaskQueue {
 public:
  static constexpr size_t kCapacity = 10240;

  TaskQueue();
  ~TaskQueue();  // destroys the queued tasks unrun
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Queues `*task` and takes it (leaving `*task` empty): true. When the queue
  // is full: false, and `*task` stays with the caller to try again or drop.
  // REQUIRES: *task is not null.
  bool Push(std::unique_ptr<Task>* task);

  // The oldest task, or null when the queue is empty.
  std::unique_ptr<Task> Pop();

  // Pops and runs up to `n` tasks in push order on the calling thread;
  // returns how many ran. n <= 0 runs none. An empty task function throws
  // std::bad_function_call (the task is destroyed first).
  int32_t RunTasks(int32_t n);

  // Destroys every queued task unrun; returns how many.
  size_t Clear();

 private:
  boost::lockfree::queue<Task*, boost::lockfree::fixed_sized<true>> queue_;
};

}  // namespace plimb::tesk::common::coordinator::teskclient
