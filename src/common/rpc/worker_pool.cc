#include "common/rpc/worker_pool.h"

#include <chrono>

#include "common/executor/thread_name.h"
#include "common/spin_wait.h"

namespace plimb::tesk::rpc {
namespace {

// An idle worker looks for work this long before it sleeps, so that a call's
// hand-over usually costs no wake-up; at most kMaxSpinners look at once.
constexpr auto kSpinFor = std::chrono::microseconds(50);
constexpr int kMaxSpinners = 2;
// A spinner that has not checked the queue for this long has lost its
// processor (it checks about every microsecond while it runs).
constexpr int64_t kSpinnerAsleepNs = 10000;

using common::spin_internal::NowNs;

// This worker's look for work (see common/spin_wait.h).
common::SpinWait& WorkerSpin() {
  thread_local common::SpinWait spin(kSpinFor);
  return spin;
}

// The outermost live Batch of this thread.
thread_local WorkerPool::Batch* t_batch = nullptr;

}  // namespace

WorkerPool::Batch::Batch(WorkerPool& pool) : pool_(pool), active_(t_batch == nullptr) {
  if (active_) t_batch = this;
}

WorkerPool::Batch::~Batch() {
  if (!active_) return;
  t_batch = nullptr;
  if (!held_.empty()) pool_.Enqueue(held_.data(), held_.size());
}

WorkerPool::WorkerPool(int threads) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      common::SetCurrentThreadName("rpc-worker");
      Run();
    });
    threads_.back().detach();
  }
}

void WorkerPool::Submit(std::function<void()> task) {
  if (t_batch != nullptr && &t_batch->pool_ == this) {
    t_batch->held_.push_back(std::move(task));
    return;
  }
  Enqueue(&task, 1);
}

void WorkerPool::Enqueue(std::function<void()>* tasks, size_t n) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < n; ++i) tasks_.push_back(std::move(tasks[i]));
    pending_.store(tasks_.size(), std::memory_order_release);
    // A spinner that is awake takes the task without a wake-up.
    wake = idle_ > 0 && !SpinnerAwake();
  }
  if (wake) cv_.notify_one();
}

bool WorkerPool::SpinnerAwake() const {
  return spinning_ > 0 &&
         NowNs() - spin_beat_ns_.load(std::memory_order_relaxed) < kSpinnerAsleepNs;
}

bool WorkerPool::SpinForWork(std::unique_lock<std::mutex>& lock) {
  if (spinning_ >= kMaxSpinners) return false;
  ++spinning_;
  spin_beat_ns_.store(NowNs(), std::memory_order_relaxed);
  lock.unlock();
  WorkerSpin().Spin([this] {
    if (pending_.load(std::memory_order_acquire) != 0) return true;
    spin_beat_ns_.store(NowNs(), std::memory_order_relaxed);
    return false;
  });
  lock.lock();
  --spinning_;
  return !tasks_.empty();
}

void WorkerPool::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (tasks_.empty() && !SpinForWork(lock)) {
      while (tasks_.empty()) {
        ++idle_;
        cv_.wait(lock);
        --idle_;
      }
      WorkerSpin().Woke();
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    pending_.store(tasks_.size(), std::memory_order_release);
    // More work and nobody looking: wake a sleeper to share it.
    const bool wake_another = !tasks_.empty() && idle_ > 0 && !SpinnerAwake();
    lock.unlock();
    if (wake_another) cv_.notify_one();
    task();
    task = nullptr;  // destroy captures outside the lock
    lock.lock();
  }
}

}  // namespace plimb::tesk::rpc
