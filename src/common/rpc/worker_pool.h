// WorkerPool: the transport's threads for user code. Done closures of
// asynchronous calls, server handlers and stream handler batches run here,
// never on an I/O thread.
//
// Thread-safe: any thread may Submit. The pool lives as long as the process
// (owned by the Runtime, never destroyed).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace plimb::tesk::rpc {

class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; some worker runs it soon, in submission order among the
  // queued tasks. A task must not throw.
  void Submit(std::function<void()> task);

 private:
  void Run();

  std::mutex mu_;               // guards tasks_ and idle_
  std::condition_variable cv_;  // signalled when tasks_ grows
  std::deque<std::function<void()>> tasks_;
  int idle_ = 0;  // workers waiting on cv_
  std::vector<std::thread> threads_;
};

}  // namespace plimb::tesk::rpc
