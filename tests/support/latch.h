// Latch: counts events down from a number; Wait blocks until all happened
// (with a guard against hangs). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace plimb::tesk::testing {

class Latch {
 public:
  explicit Latch(int count) : count_(count) {}

  void CountDown() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  int Remaining() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }
  // True once the count reached 0; false when `timeout` passed first.
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable cv_;
  int count_;
};

}  // namespace plimb::tesk::testing
