// CpuHog: a bounded CPU load beside a benchmark, to see how it fares on a
// machine whose cores are all taken: one process per core of this process's
// CPU set (sched_getaffinity), each pinned to its core and spinning at the
// normal priority until the hog is destroyed. Bounded: a spinner ends by
// itself after `bound` and when the process that made it dies, so a
// benchmark that crashes leaves no load behind.
//
// Single-threaded: made and destroyed on the parent's main thread (it
// forks; no other thread of the parent may hold a lock then).
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include "process_rounds.h"

namespace plimb::tesk::bench {

class CpuHog : public Backdrop {
 public:
  explicit CpuHog(std::chrono::seconds bound) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return;
    const pid_t parent = getpid();
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &cpus)) continue;
      const pid_t pid = fork();
      if (pid == 0) Spin(parent, cpu, bound);
      if (pid > 0) spinners_.push_back(pid);
    }
  }
  ~CpuHog() override {
    for (const pid_t pid : spinners_) kill(pid, SIGKILL);
    for (const pid_t pid : spinners_) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  CpuHog(const CpuHog&) = delete;
  CpuHog& operator=(const CpuHog&) = delete;

  size_t size() const { return spinners_.size(); }

 private:
  // The spinner's life, in the forked child: never returns.
  [[noreturn]] static void Spin(pid_t parent, int cpu, std::chrono::seconds bound) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);  // the parent died before the line above
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
    const int64_t end = NowNs() + static_cast<int64_t>(bound.count()) * 1000000000;
    volatile uint64_t work = 0;
    while (NowNs() < end) {
      for (int i = 0; i < 100000; ++i) work = work + 1;
    }
    _exit(0);
  }
  static int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  }

  std::vector<pid_t> spinners_;
};

}  // namespace plimb::tesk::bench
