// SpinWait: how long a thread spins follows how long its waits take, and a
// spinner that lost its core makes every thread of the process sleep at
// once for a while.
#include "common/spin_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace plimb::tesk::common {
namespace {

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
      ASSERT_FALSE(spin.Spin([] { return false; }));
      spin.Woke();  // at once: within the longest spin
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
TEST(SpinWaitBusy, ASpinnerThatLostItsCoreStopsEveryThreadsSpinsForAWhile) {
  using Clock = std::chrono::steady_clock;
  SpinWait first(milliseconds(50));
  int checks = 0;
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(first.Spin([&checks] {
    std::this_thread::sleep_for(microseconds(checks++ == 0 ? 0 : 1000));  // a gap
    return false;
  }));
  const Clock::time_point lost = Clock::now();
  EXPECT_LE(checks, 2);  // gave up at the first gap, not at its 50 ms limit
  EXPECT_LT(lost - start, milliseconds(40));

  // The mark lasts 5 ms; a machine too loaded to start a thread within it
  // shows nothing here.
  auto look_once = [lost] {
    SpinWait spin(kLongest);
    int looks = 0;
    EXPECT_FALSE(spin.Spin([&looks] {
      ++looks;
      return false;
    }));
    if (Clock::now() - lost < milliseconds(4)) {
      EXPECT_EQ(looks, 1);
    }
  };
  look_once();
  std::thread(look_once).join();

  // Past the longest mark, spins look again (a spinner that loses its core
  // meanwhile, on a loaded machine, marks the process anew: try a few).
  bool looked_again = false;
  for (int attempt = 0; attempt < 5 && !looked_again; ++attempt) {
    std::this_thread::sleep_for(milliseconds(250));
    SpinWait later(kLongest);
    int later_checks = 0;
    later.Spin([&later_checks] { return ++later_checks == 3; });
    looked_again = later_checks > 1;
  }
  EXPECT_TRUE(looked_again);
}

}  // namespace
}  // namespace plimb::tesk::common
