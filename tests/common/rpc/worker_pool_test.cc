// The worker pool's batches: tasks a thread submits inside a Batch are held
// until its outermost Batch ends, then queued in submission order.
#include "common/rpc/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace plimb::tesk::rpc {
namespace {

// One worker, so that tasks run in queue order. Pools are never destroyed.
WorkerPool& SingleWorker() {
  static WorkerPool* pool = new WorkerPool(1);
  return *pool;
}

// What the tasks of a test record, and a wait for it (hang guard only).
class Log {
 public:
  std::function<void()> Record(int n) {
    return [this, n] {
      std::lock_guard<std::mutex> lock(mu_);
      ran_.push_back(n);
      cv_.notify_all();
    };
  }
  std::vector<int> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return ran_.size() >= count; }));
    return ran_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> ran_;
};

// Another thread submits `task` (outside any batch) and waits until it ran,
// so that everything queued before it ran too.
void SubmitFromAnotherThread(WorkerPool& pool, Log& log, int n, size_t count_after) {
  std::thread([&] {
    pool.Submit(log.Record(n));
    log.WaitFor(count_after);
  }).join();
}

TEST(WorkerPoolBatch, HoldsTasksUntilTheOutermostBatchEndsAndKeepsTheirOrder) {
  WorkerPool& pool = SingleWorker();
  Log log;
  {
    WorkerPool::Batch outer(pool);
    pool.Submit(log.Record(1));
    {
      WorkerPool::Batch inner(pool);  // inert: the outer batch holds
      pool.Submit(log.Record(2));
    }
    pool.Submit(log.Record(3));
    SubmitFromAnotherThread(pool, log, 0, 1);
    EXPECT_EQ(log.WaitFor(1), std::vector<int>({0}));  // nothing held has run
  }
  EXPECT_EQ(log.WaitFor(4), std::vector<int>({0, 1, 2, 3}));
  // Without a batch, tasks are queued at once again.
  pool.Submit(log.Record(4));
  EXPECT_EQ(log.WaitFor(5), std::vector<int>({0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace plimb::tesk::rpc
