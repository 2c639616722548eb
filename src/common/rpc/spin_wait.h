// SpinUntil: the short look for a condition that a thread takes before it
// sleeps, so that an answer due within microseconds costs no sleep and
// wake-up. It spins on the `pause` instruction in rounds that grow to about
// a microsecond (the core's other hyper-thread keeps the pipeline, no
// system call is made) and checks the condition and the clock after each;
// past the first few microseconds each round also yields, so that a thread
// this one waits for (an I/O thread, a peer) runs first when it shares the
// core.
//
// It gives up at its time limit, and at once when it finds it lost the
// processor meanwhile (a gap in the clock far longer than a round): on a
// loaded machine a thread that is woken runs sooner than one that waits for
// its turn on a run queue, and a spinner without a processor sees nothing.
//
// SpinBudget adapts a thread's limit to how its waits end: a wait the spin
// covered doubles it (up to its maximum), one it did not halves it (down to
// a floor): on a machine whose cores are all taken, or where answers come
// slowly, a spin that keeps finding nothing costs almost nothing.
//
// Thread-safety: SpinUntil is a pure function of its arguments; a SpinBudget
// belongs to one thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace plimb::tesk::rpc {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until `ready()` is true (returns true) or `limit` has passed or the
// processor was lost (returns false). `ready` is called often: keep it to a
// load or two.
template <typename Ready>
bool SpinUntil(Ready&& ready, std::chrono::nanoseconds limit) {
  using Clock = std::chrono::steady_clock;
  // A gap this long between two checks means the thread was descheduled.
  constexpr std::chrono::nanoseconds kLostProcessor{20000};
  constexpr int kMaxPauses = 32;
  constexpr std::chrono::nanoseconds kPauseOnly{4000};
  const Clock::time_point start = Clock::now();
  Clock::time_point last = start;
  for (int pauses = 1;; pauses = std::min(pauses * 2, kMaxPauses)) {
    for (int i = 0; i < pauses; ++i) CpuRelax();
    if (last - start >= kPauseOnly) std::this_thread::yield();
    if (ready()) return true;
    const Clock::time_point now = Clock::now();
    if (now - start >= limit || now - last >= kLostProcessor) return false;
    last = now;
  }
}

class SpinBudget {
 public:
  explicit SpinBudget(std::chrono::nanoseconds max) : max_ns_(max.count()), ns_(max.count()) {}

  // SpinUntil(ready) within the current limit, which it then adapts.
  template <typename Ready>
  bool Spin(Ready&& ready) {
    const bool found = SpinUntil(ready, std::chrono::nanoseconds(ns_));
    ns_ = found ? std::min(ns_ * 2, max_ns_) : std::max(ns_ / 2, kFloorNs);
    return found;
  }

 private:
  static constexpr int64_t kFloorNs = 2000;
  const int64_t max_ns_;
  int64_t ns_;
};

}  // namespace plimb::tesk::rpc
