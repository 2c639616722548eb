#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace plimb::tesk::common::testing {

// Generous bound on every wait of these tests: a guard against hangs, never
// a condition for passing.
inline constexpr std::chrono::seconds kHangGuard{60};

// Polls `done` until it holds; fails the test after kHangGuard.
inline bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "hang guard expired";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Lets `count` threads meet: each ArriveAndWait returns once all have come.
class Meeting {
 public:
  explicit Meeting(int count) : waiting_(count) {}

  bool ArriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--waiting_ == 0) cond_.notify_all();
    return cond_.wait_for(lock, kHangGuard, [this] { return waiting_ <= 0; });
  }

 private:
  std::mutex mutex_;  // guards waiting_
  std::condition_variable cond_;
  int waiting_;
};

// The calling thread's name as the kernel keeps it.
inline std::string CurrentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Names of this process's threads that begin with `prefix`.
inline std::vector<std::string> ThreadNamesStartingWith(const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

}  // namespace plimb::tesk::common::testing
