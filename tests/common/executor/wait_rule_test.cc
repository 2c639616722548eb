#include "common/executor/wait_rule.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace plimb::tesk::common {
namespace {

// A thread that holds some lanes and, optionally, waits for some (each wait
// inside the one before), until the test lets it go: a snapshot of one
// thread's place in the rule. The last `ended` waits have ended again when
// the snapshot is taken.
class Holder {
 public:
  Holder(std::vector<Lane*> held, const Lane* waits_for)
      : Holder(std::move(held),
               waits_for == nullptr ? std::vector<const Lane*>{} : std::vector<const Lane*>{waits_for}) {}
  Holder(std::vector<Lane*> held, std::vector<const Lane*> waits, size_t ended = 0) {
    std::promise<void> placed;
    std::future<void> placed_future = placed.get_future();
    thread_ = std::thread([this, held, waits, ended, &placed] {
      std::vector<std::unique_ptr<LaneHold>> holds;
      for (Lane* lane : held) holds.push_back(std::make_unique<LaneHold>(*lane));
      std::vector<std::unique_ptr<LaneWait>> nested;
      for (const Lane* lane : waits) {
        nested.push_back(std::make_unique<LaneWait>(*lane));
        if (refusal_.empty()) refusal_ = nested.back()->Refusal();
      }
      for (size_t i = 0; i < ended && !nested.empty(); ++i) nested.pop_back();
      placed.set_value();
      release_.get_future().wait();
    });
    placed_future.wait();
  }
  ~Holder() {
    release_.set_value();
    thread_.join();
  }
  const std::string& refusal() const { return refusal_; }

 private:
  std::promise<void> release_;
  std::string refusal_;
  std::thread thread_;
};

// Whether a wait for `lane` by a thread holding `held` is refused, and why.
std::string RefusalOn(std::vector<Lane*> held, const Lane& lane) {
  std::vector<std::unique_ptr<LaneHold>> holds;
  for (Lane* h : held) holds.push_back(std::make_unique<LaneHold>(*h));
  return LaneWait(lane).Refusal();
}

TEST(WaitRule, AWaitIsRefusedExactlyWhenItWouldWaitForItself) {
  Lane a("lane-a");
  Lane b("lane-b");
  Lane c("lane-c");
  struct Case {
    const char* name;
    // Other threads, each: lanes held, lane waited for (or null).
    std::vector<std::pair<std::vector<Lane*>, const Lane*>> others;
    std::vector<Lane*> held;  // by the waiting thread
    const Lane* wanted;
    std::string refusal;
  } cases[] = {
      {"a lane nobody holds", {}, {}, &a, ""},
      {"its own lane", {}, {&a}, &a, "it would wait for its own thread (lane-a)"},
      {"its own lane among others", {}, {&b, &a}, &a, "it would wait for its own thread (lane-a)"},
      {"a lane another thread holds", {{{&a}, nullptr}}, {}, &a, ""},
      {"a holder that waits for a free lane", {{{&a}, &b}}, {&c}, &a, ""},
      {"a holder that waits for this thread",
       {{{&a}, &b}},
       {&b},
       &a,
       "it would wait for lane-a, whose thread waits for this one"},
      {"a chain of holders back to this thread",
       {{{&a}, &b}, {{&b}, &c}},
       {&c},
       &a,
       "it would wait for lane-a, whose thread waits for this one"},
      {"a chain that ends elsewhere", {{{&a}, &b}, {{&b}, nullptr}}, {&c}, &a, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Holder>> others;
    for (const auto& [held, waits_for] : c.others) {
      others.push_back(std::make_unique<Holder>(held, waits_for));
      EXPECT_EQ(others.back()->refusal(), "");
    }
    EXPECT_EQ(RefusalOn(c.held, *c.wanted), c.refusal);
  }
}

TEST(WaitRule, HoldsAndWaitsEndWithTheirScopes) {
  Lane a("lane-a");
  Lane b("lane-b");
  {
    const LaneHold outer(a);
    {
      const LaneHold inner(a);  // the same lane again, nested
      EXPECT_NE(LaneWait(a).Refusal(), "");
    }
    EXPECT_NE(LaneWait(a).Refusal(), "");
  }
  EXPECT_EQ(LaneWait(a).Refusal(), "");

  // A thread whose wait ended no longer closes a cycle.
  {
    const Holder waiting({&a}, &b);
    EXPECT_NE(RefusalOn({&b}, a), "");
  }
  {
    const Holder done({&a}, nullptr);
    EXPECT_EQ(RefusalOn({&b}, a), "");
  }
}

// A wait made inside another is the inner one: while it lasts both count,
// and its end leaves the outer one registered (what a callback released
// inside a wait does in its destructor).
TEST(WaitRule, WaitsNest) {
  Lane a("lane-a");
  Lane b("lane-b");
  Lane c("lane-c");
  const std::string cycle = "it would wait for lane-a, whose thread waits for this one";
  struct Case {
    const char* name;
    size_t inner_ended;
    Lane* held;  // by the waiting thread, which waits for lane-a
    std::string refusal;
  } cases[] = {
      {"through the outer wait while the inner lasts", 0, &b, cycle},
      {"through the inner wait", 0, &c, cycle},
      {"through the outer wait after the inner ended", 1, &b, cycle},
      {"through an inner wait that ended", 1, &c, ""},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    // Holds lane-a and waits for lane-b, inside that for lane-c.
    const Holder nested({&a}, {&b, &c}, one.inner_ended);
    EXPECT_EQ(nested.refusal(), "");
    EXPECT_EQ(RefusalOn({one.held}, a), one.refusal);
  }
}

// Two threads that each hold a lane and then wait for the other's, started
// together many times: exactly one of the two waits is refused every time,
// so neither waits for ever.
TEST(WaitRule, OfTwoThreadsWaitingForEachOtherExactlyOneIsRefused) {
  Lane a("lane-a");
  Lane b("lane-b");
  for (int round = 0; round < 500; ++round) {
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::promise<void> both_placed_a;
    std::promise<void> both_placed_b;
    std::shared_future<void> a_placed = both_placed_a.get_future().share();
    std::shared_future<void> b_placed = both_placed_b.get_future().share();
    std::string refusals[2];
    auto run = [&](int me, Lane& held, Lane& wanted, std::promise<void>& placed,
                   std::shared_future<void> other_placed) {
      const LaneHold hold(held);
      start.wait();
      {
        const LaneWait wait(wanted);
        refusals[me] = wait.Refusal();
        placed.set_value();
        // A granted wait stays registered until the other thread has placed
        // its own, as a real wait would.
        other_placed.wait();
      }
    };
    std::thread first(run, 0, std::ref(a), std::ref(b), std::ref(both_placed_a), b_placed);
    std::thread second(run, 1, std::ref(b), std::ref(a), std::ref(both_placed_b), a_placed);
    go.set_value();
    first.join();
    second.join();
    ASSERT_NE(refusals[0].empty(), refusals[1].empty())
        << "round " << round << ": '" << refusals[0] << "' / '" << refusals[1] << "'";
  }
}

}  // namespace
}  // namespace plimb::tesk::common
