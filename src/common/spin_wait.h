// SpinWait: how a thread waits for another one: a short spin on its core,
// then a sleep. One policy for every place that waits this way:
//  - a caller blocked in a synchronous call (rpc::ClientCall) or in a
//    future's Get (future::FutureState), for its answer: an answer that
//    comes while it spins costs the delivering thread no wake-up and the
//    caller no sleep;
//  - an I/O thread (rpc::Runtime) after its last ready handler, for its
//    sockets: the next frame of a busy connection costs no epoll wake-up;
//  - an idle worker (rpc::WorkerPool), at most two at once, for new tasks:
//    a hand-over to a worker costs no futex wake-up.
// Each place checks its condition once more and sleeps its own way (a
// condition variable, epoll) when the spin gave up.
//
// The spin is rounds of `pause` that grow to about a microsecond, checking
// the condition after each; past its first 3 us each round also yields, so
// that a thread that shares the core (the one it waits for, on a machine
// with fewer cores than busy threads) runs first. It gives up, and the
// thread sleeps, when
//  - the answer is slow: its limit passed. The limit belongs to the thread
//    and the place, and follows how long the waits there take, sleep
//    included: a wait that ended within the longest limit sets it back to
//    the longest (a spin that long would have saved the wake-up), a longer
//    one halves it (down to 2 us), so that a thread whose waits are long
//    spins little, and one whose answers come a little after its spin does
//    not shrink it until it sleeps every time.
//  - another thread holds the core: the spinner got it back only after a
//    time slice (a gap of 200 us between two checks, or a yield that came
//    back that late; a peer's turn takes far less). Then it stops at once
//    and marks the process busy: for the next milliseconds (5 ms, doubling
//    while it keeps happening, up to 200 ms) no thread of the process
//    spins, every wait sleeps at once. On a machine whose cores are all
//    taken a thread that is woken runs sooner than one that waits for its
//    turn on a run queue; a spinner would give its core away for a slice at
//    each yield, or leave a task waiting for it while it has no core.
//
// Thread-safety: a SpinWait belongs to one thread (thread_local at each
// place); the busy mark is process-wide and atomic.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace plimb::tesk::common {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

namespace spin_internal {

// Steady clock, nanoseconds.
int64_t NowNs();
// False while the process is marked busy.
bool SpinAllowed(int64_t now_ns);
// A spinner lost its core at `now_ns`: marks the process busy.
void NoteLostCore(int64_t now_ns);
// A spinner held its core for a whole spin: the next mark is short again.
void NoteHeldCore();
// Yields the processor; true when another thread had it meanwhile (the
// yield came back late). `now_ns` is updated to the time after it.
bool YieldLostCore(int64_t* now_ns);

// A gap this long between two checks means that a thread that takes its
// whole time slices had the core; a peer's turn is far shorter.
constexpr int64_t kLostCoreNs = 200000;
// A spinner only pauses for this long, then also yields after each round.
constexpr int64_t kPauseOnlyNs = 3000;
constexpr int kMaxPauses = 16;

}  // namespace spin_internal

class SpinWait {
 public:
  explicit SpinWait(std::chrono::nanoseconds longest)
      : longest_ns_(longest.count()), limit_ns_(longest.count()) {}
  SpinWait(const SpinWait&) = delete;
  SpinWait& operator=(const SpinWait&) = delete;

  // Spins until `ready()` holds (true), or gives up (false: the caller
  // checks once more and sleeps, then calls Woke). `ready` is called often:
  // keep it cheap.
  template <typename Ready>
  bool Spin(Ready&& ready) {
    using namespace spin_internal;
    const int64_t start = NowNs();
    wait_start_ns_ = start;
    int64_t last = start;
    for (int pauses = 0;; pauses = std::min(pauses * 2 + 1, kMaxPauses)) {
      for (int i = 0; i < pauses; ++i) CpuRelax();
      if (ready()) {
        limit_ns_ = std::min(limit_ns_ * 2, longest_ns_);
        wait_start_ns_ = 0;
        return true;
      }
      if (pauses == 0 && !SpinAllowed(start)) return false;
      int64_t now = NowNs();
      bool lost = now - last >= kLostCoreNs;
      if (!lost && now - start >= kPauseOnlyNs) lost = YieldLostCore(&now);
      if (lost) {
        NoteLostCore(now);
        return false;
      }
      if (now - start >= limit_ns_) {
        if (limit_ns_ > kPauseOnlyNs) NoteHeldCore();
        return false;
      }
      last = now;
    }
  }

  // The wait whose Spin gave up ended now (the thread woke): adapts the
  // limit to how long it took.
  void Woke() { Woke(spin_internal::NowNs()); }
  // Same, for a wait that ended at `now_ns` (NowNs's clock).
  void Woke(int64_t now_ns) {
    if (wait_start_ns_ == 0) return;
    const int64_t waited = now_ns - wait_start_ns_;
    wait_start_ns_ = 0;
    limit_ns_ = waited <= longest_ns_ ? longest_ns_ : std::max(limit_ns_ / 2, kFloorNs);
  }

  int64_t limit_ns() const { return limit_ns_; }

 private:
  static constexpr int64_t kFloorNs = 2000;
  const int64_t longest_ns_;
  int64_t limit_ns_;
  int64_t wait_start_ns_ = 0;  // of a wait whose spin gave up; 0: none
};

}  // namespace plimb::tesk::common
