// SpinWait: how long a thread spins follows how long its waits take, and a
// spinner that lost its core makes every thread of the process sleep at
// once for a while.
#include "common/spin_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace plimb::tesk::common {
namespace {

using spin_internal::NowNs;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr auto kLongest = microseconds(50);
constexpr int64_t kLongestNs = 50000;
constexpr int64_t kFloorNs = 2000;

// One wait whose spin gives up, then a sleep of `slept` before the thread
// "wakes".
void MissedWait(SpinWait& spin, std::chrono::nanoseconds slept) {
  ASSERT_FALSE(spin.Spin([] { return false; }));
  std::this_thread::sleep_for(slept);
  spin.Woke();
}

TEST(SpinWaitLimit, FollowsHowLongTheWaitsTake) {
  struct Case {
    const char* what;
    int long_waits;          // waits far longer than the longest spin first
    bool then_short_wait;    // then one that ends just after its spin
    bool then_covered_wait;  // then one the spin covers
    int64_t limit_ns;
  };
  const Case cases[] = {
      {"a fresh thread spins the longest", 0, false, false, kLongestNs},
      {"a long wait halves the limit", 1, false, false, kLongestNs / 2},
      {"long waits halve it down to the floor", 12, false, false, kFloorNs},
      // A thread whose answers come a little after its spin must not keep
      // shrinking it until it sleeps on every wait.
      {"a wait within the longest spin restores it", 12, true, false, kLongestNs},
      {"a covered wait doubles the limit", 12, false, true, 2 * kFloorNs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpinWait spin(kLongest);
    for (int i = 0; i < c.long_waits; ++i) MissedWait(spin, milliseconds(1));
    if (c.then_short_wait) {
      // Its end is given: at most 2 us after it began (no earlier than
      // `began`), however late this thread ran meanwhile.
      const int64_t began = NowNs();
      ASSERT_FALSE(spin.Spin([] { return false; }));
      spin.Woke(began + kFloorNs);
    }
    if (c.then_covered_wait) {
      ASSERT_TRUE(spin.Spin([] { return true; }));
    }
    EXPECT_EQ(spin.limit_ns(), c.limit_ns);
  }
}

TEST(SpinWaitLimit, WokeWithoutAFailedSpinChangesNothing) {
  SpinWait spin(kLongest);
  MissedWait(spin, milliseconds(1));
  ASSERT_TRUE(spin.Spin([] { return true; }));  // covered: doubles to the longest
  ASSERT_EQ(spin.limit_ns(), kLongestNs);
  std::this_thread::sleep_for(milliseconds(1));
  spin.Woke();  // no wait of a failed spin is open
  EXPECT_EQ(spin.limit_ns(), kLongestNs);
}

// A spinner that is descheduled (here: its check takes longer than a
// lost-core gap) gives up at once, and then no thread of the process spins
// until the mark has passed: each wait looks once and goes to its sleep.
// Each step checks what holds whatever the scheduling, from the times it
// reads before and after.
TEST(SpinWaitBusy, ASpinnerThatLostItsCoreStopsEveryThreadsSpinsForAWhile) {
  constexpr int64_t kShortestMarkNs = 5'000'000;
  constexpr auto kLongestMark = milliseconds(200);
  // A mark left by an earlier test in this process has passed; nothing else
  // here spins.
  while (!spin_internal::SpinAllowed(NowNs())) std::this_thread::sleep_for(milliseconds(10));

  const int64_t start = NowNs();
  SpinWait first(milliseconds(50));
  int checks = 0;
  EXPECT_FALSE(first.Spin([&checks] {
    std::this_thread::sleep_for(microseconds(checks++ == 0 ? 0 : 1000));  // a gap
    return false;
  }));
  // Gave up at the first gap (or at an earlier one of the scheduler's), not
  // at its 50 ms limit.
  EXPECT_LE(checks, 2);

  // The mark began no earlier than `start` and lasts at least 5 ms: a spin
  // that began before start + 5 ms looks once. A machine too loaded to run
  // this (or start a thread) within that shows nothing here.
  auto look_once = [start] {
    SpinWait spin(kLongest);
    int looks = 0;
    EXPECT_FALSE(spin.Spin([&looks] {
      ++looks;
      return false;
    }));
    if (NowNs() - start < kShortestMarkNs) {
      EXPECT_EQ(looks, 1);
    }
  };
  look_once();
  std::thread(look_once).join();

  // Past the longest mark, spins look again. A spin that ended within a
  // lost-core gap of its start can neither have lost its core nor reached
  // its limit: it looked until its condition held. One that took longer (a
  // loaded machine) decides nothing, and may have marked the process anew:
  // try again past that mark.
  bool decided = false;
  for (int attempt = 0; attempt < 20 && !decided; ++attempt) {
    std::this_thread::sleep_for(kLongestMark + milliseconds(50));
    SpinWait later(milliseconds(50));
    int later_checks = 0;
    const int64_t began = NowNs();
    const bool ready = later.Spin([&later_checks] { return ++later_checks == 3; });
    if (NowNs() - began >= spin_internal::kLostCoreNs) continue;
    decided = true;
    EXPECT_TRUE(ready);
    EXPECT_EQ(later_checks, 3);
  }
  if (!decided) GTEST_SKIP() << "no spin ran undisturbed for 200 us in 20 tries";
}

}  // namespace
}  // namespace plimb::tesk::common
