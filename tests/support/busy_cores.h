// BusyCores: a CPU load beside a test, so that waiting code is exercised on
// a machine whose cores are all taken: one thread per core of the process's
// CPU set (sched_getaffinity), each pinned to its core and spinning at the
// normal priority until the object is destroyed. Threads, not processes: a
// test process already runs threads, and a fork there is unsafe.
//
// Made and destroyed by one thread; the spinners touch only their own flag.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace plimb::tesk::testing {

class BusyCores {
 public:
  BusyCores() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &cpus)) continue;
      spinners_.emplace_back([this, cpu] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyCores() {
    stop_.store(true, std::memory_order_relaxed);
    for (std::thread& spinner : spinners_) spinner.join();
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

  size_t size() const { return spinners_.size(); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spinners_;
};

// Makes a BusyCores when `busy`, else nothing.
inline std::unique_ptr<BusyCores> MaybeBusyCores(bool busy) {
  return busy ? std::make_unique<BusyCores>() : nullptr;
}

}  // namespace plimb::tesk::testing
