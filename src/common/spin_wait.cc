#include "common/spin_wait.h"

#include <sched.h>

#include <atomic>

namespace plimb::tesk::common::spin_internal {
namespace {

constexpr int64_t kShortestBusyNs = 5'000'000;
constexpr int64_t kLongestBusyNs = 200'000'000;

// Until when no thread spins (steady clock, ns), and how long the next mark
// lasts. Relaxed: a spinner that reads a stale value spins or sleeps once
// more than it would have, nothing else depends on them.
std::atomic<int64_t> g_busy_until_ns{0};
std::atomic<int64_t> g_next_busy_ns{kShortestBusyNs};

}  // namespace

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool SpinAllowed(int64_t now_ns) {
  return now_ns >= g_busy_until_ns.load(std::memory_order_relaxed);
}

void NoteLostCore(int64_t now_ns) {
  const int64_t length = g_next_busy_ns.load(std::memory_order_relaxed);
  // Losses within a mark (spinners that began before it) do not lengthen it.
  if (now_ns < g_busy_until_ns.load(std::memory_order_relaxed)) return;
  g_busy_until_ns.store(now_ns + length, std::memory_order_relaxed);
  g_next_busy_ns.store(std::min(length * 2, kLongestBusyNs), std::memory_order_relaxed);
}

void NoteHeldCore() {
  if (g_next_busy_ns.load(std::memory_order_relaxed) != kShortestBusyNs) {
    g_next_busy_ns.store(kShortestBusyNs, std::memory_order_relaxed);
  }
}

bool YieldLostCore(int64_t* now_ns) {
  sched_yield();
  const int64_t after = NowNs();
  const bool lost = after - *now_ns >= kLostCoreNs;
  *now_ns = after;
  return lost;
}

}  // namespace plimb::tesk::common::spin_internal
