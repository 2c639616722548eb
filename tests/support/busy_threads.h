// BusyThreads: a CPU load inside the test process, one spinning thread per
// core the process may run on, until destroyed. Waiting code then runs on a
// machine whose cores are all taken, where a lost wake-up that flowing
// traffic would hide shows as a stall.
//
// Made and destroyed by one thread.
#pragma once

#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

namespace plimb::tesk::testing {

class BusyThreads {
 public:
  BusyThreads() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int count = 4;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) count = CPU_COUNT(&cpus);
    for (int i = 0; i < count; ++i) {
      spinners_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyThreads() {
    stop_.store(true);
    for (std::thread& spinner : spinners_) spinner.join();
  }
  BusyThreads(const BusyThreads&) = delete;
  BusyThreads& operator=(const BusyThreads&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spinners_;
};

}  // namespace plimb::tesk::testing
