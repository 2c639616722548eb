// CompletionPoller on its own, the threads of a window played by test
// threads: who polls when, that a parked loop comes back for work that
// nobody polls within a bound whatever the interleaving, and that tasks
// callers post run on the loop thread.
#include "common/coordinator/etcd/completion_poller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace plimb::tesk::common::coordinator::etcd {
namespace {

// Far above the poller's own bound (kLongestCheck + 2 kCheck): what these
// tests catch is a loop that never comes (it waits for a start that does not
// happen, or for a caller that keeps starting), so the bound tells "soon"
// from "never" and leaves a loaded machine all the room it needs.
constexpr std::chrono::milliseconds kBound = std::chrono::seconds(10);

// The loop thread's next LoopTurn, run on a thread of its own.
class LoopThread {
 public:
  explicit LoopThread(CompletionPoller& poller) : poller_(poller) {}
  ~LoopThread() {
    poller_.Shutdown();  // a loop still parked takes the turn and returns
    if (thread_.joinable()) thread_.join();
  }

  // Starts one LoopTurn; returns once the loop is parked.
  void Turn() {
    auto turned = std::make_shared<std::promise<void>>();
    turned_ = turned->get_future();
    thread_ = std::thread([this, turned] {
      id_ = std::this_thread::get_id();
      poller_.LoopTurn(false);
      turned->set_value();
    });
    while (!poller_.LoopParked() && turned_.wait_for(std::chrono::milliseconds(0)) !=
                                        std::future_status::ready) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  // Whether the loop took the turn within `bound`.
  bool TookTurn(std::chrono::milliseconds bound) {
    return turned_.wait_for(bound) == std::future_status::ready;
  }
  std::thread::id id() const { return id_; }

 private:
  CompletionPoller& poller_;
  std::thread thread_;
  std::thread::id id_;
  std::future<void> turned_;
};

// Runs `fn` on a thread of its own and waits for it.
template <typename Fn>
void OnThread(Fn fn) {
  std::thread(fn).join();
}

// A caller that took the turn (so the loop parks) and holds it until Leave,
// on a thread of its own; built once it polls.
class PollingCaller {
 public:
  explicit PollingCaller(CompletionPoller& poller) : poller_(poller) {
    std::promise<void> polls;
    thread_ = std::thread([this, &polls] {
      poller_.OnStart();
      EXPECT_TRUE(poller_.CallerTurn());
      polls.set_value();
      leave_.get_future().wait();
      poller_.OnEvent();
      poller_.CallerLeave();
    });
    polls.get_future().wait();
  }
  ~PollingCaller() { Leave(); }

  // Its event comes; it leaves. Once.
  void Leave() {
    if (!thread_.joinable()) return;
    leave_.set_value();
    thread_.join();
  }

 private:
  CompletionPoller& poller_;
  std::promise<void> leave_;
  std::thread thread_;
};

// Two callers start together, before either polls; the first takes the
// queue, the second is refused and sleeps on its future; the first leaves
// after its own event with the second's outstanding: the loop must take it
// at once, not at some later, unrelated start.
TEST(CompletionPoller, ACallerLeavingWithOthersWorkHandsItToTheLoop) {
  CompletionPoller poller;
  std::promise<void> started;
  std::promise<void> may_poll;
  std::promise<void> polls;
  std::promise<void> may_leave;
  std::thread first([&] {
    poller.OnStart();
    started.set_value();
    may_poll.get_future().wait();
    EXPECT_TRUE(poller.CallerTurn());
    polls.set_value();
    may_leave.get_future().wait();
    poller.OnEvent();  // its own
    poller.CallerLeave();
  });
  started.get_future().wait();
  OnThread([&] { poller.OnStart(); });
  may_poll.set_value();
  polls.get_future().wait();
  OnThread([&] { EXPECT_FALSE(poller.CallerTurn()); });  // the second, refused
  LoopThread loop(poller);
  loop.Turn();  // finds a caller polling, parks
  may_leave.set_value();
  first.join();
  EXPECT_TRUE(loop.TookTurn(kBound))
      << "the refused caller's event waits for an unrelated start";
}

// The loop leaves the queue to a caller that wanted it, which keeps the
// affinity (its starts wake nobody); when that caller then keeps starting
// calls it never waits for, the parked loop still takes them over within
// its bound.
TEST(CompletionPoller, CallsTheAffineCallerNeverWaitsForAreTakenOver) {
  CompletionPoller poller;
  poller.OnStart();  // wakes nobody yet: the loop has not parked
  std::promise<void> polling;
  std::promise<void> wanted;
  std::promise<void> took;
  std::thread loop([&] {
    EXPECT_EQ(poller.LoopTurn(false), CompletionPoller::Turn::kNext);
    polling.set_value();
    wanted.get_future().wait();
    poller.OnEvent();
    poller.LoopTurn(false);  // leaves the queue to the caller, parks
    took.set_value();
  });
  polling.get_future().wait();
  std::atomic<bool> stop{false};
  std::promise<void> refused;
  std::thread caller([&] {
    EXPECT_FALSE(poller.CallerTurn());  // the loop polls: wanted
    refused.set_value();
    while (!poller.LoopParked()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    while (!stop.load()) {
      poller.OnStart();
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  refused.get_future().wait();
  wanted.set_value();
  auto taken = took.get_future();
  const bool in_time = taken.wait_for(kBound) == std::future_status::ready;
  stop.store(true);
  caller.join();
  EXPECT_TRUE(in_time) << "calls nobody polls wait while their starter keeps starting more";
  poller.Shutdown();
  loop.join();
}

// The loop parks while a caller polls and nothing is outstanding (without a
// bound: no caller has the affinity yet); the caller then leaves, keeping
// the affinity, and starts a call it never waits for. Its start wakes
// nobody, so its leave must have set the loop looking.
TEST(CompletionPoller, ALoopParkedBeforeACallerLeftStillTakesOverItsLaterCalls) {
  CompletionPoller poller;
  LoopThread loop(poller);
  std::promise<void> polled;
  std::promise<void> may_leave;
  std::thread caller([&] {
    poller.OnStart();
    ASSERT_TRUE(poller.CallerTurn());
    poller.OnEvent();  // its own; still holding the turn
    polled.set_value();
    may_leave.get_future().wait();
    poller.CallerLeave();
    poller.OnStart();  // not waited for
  });
  polled.get_future().wait();
  loop.Turn();  // nothing outstanding, no affinity: parks
  may_leave.set_value();
  caller.join();
  EXPECT_TRUE(loop.TookTurn(kBound)) << "a call nobody polls waits for an unrelated start";
}

// Tasks a polling caller posts run on the loop thread while it is parked, in
// posting order, and never on the caller.
TEST(CompletionPoller, PostedTasksRunOnTheParkedLoopInOrder) {
  CompletionPoller poller;
  LoopThread loop(poller);
  PollingCaller caller(poller);
  loop.Turn();

  std::vector<int> order;
  std::vector<std::thread::id> ran_on;
  std::promise<void> all_ran;
  OnThread([&] {
    // Posted on behalf of the polling caller (any thread will do here).
    for (int i = 0; i < 3; ++i) {
      poller.Post([&, i] {
        order.push_back(i);
        ran_on.push_back(std::this_thread::get_id());
        if (i == 2) all_ran.set_value();
      });
    }
  });
  ASSERT_EQ(all_ran.get_future().wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (const std::thread::id& id : ran_on) EXPECT_EQ(id, loop.id());
  EXPECT_TRUE(poller.LoopParked());  // still parked: a caller polls
  caller.Leave();
}

// A posted task that waits for a later one (a continuation waiting for a
// continuation posted after it) runs the ones in between, and then it,
// itself: in posting order still, on the loop thread; the rest run after the
// task. Only the thread that runs a posted task may do so.
TEST(CompletionPoller, APostedTaskRunsTheLaterOnesItWaitsForInOrder) {
  CompletionPoller poller;
  LoopThread loop(poller);
  PollingCaller caller(poller);
  loop.Turn();

  std::vector<std::string> order;  // written by the loop thread only
  bool may_run_inside = false;
  bool b_ran = false;
  std::promise<void> all_ran;
  std::promise<void> all_posted;
  std::shared_future<void> posted = all_posted.get_future().share();
  OnThread([&] {
    EXPECT_FALSE(poller.MayRunPosted());
    poller.Post([&] {
      order.push_back("a");
      posted.wait();  // b and c are queued behind this task
      may_run_inside = poller.MayRunPosted();
      if (may_run_inside) poller.RunPostedUntil([&] { return b_ran; });
      order.push_back("a end");
    });
    poller.Post([&] {
      order.push_back("b");
      b_ran = true;
    });
    poller.Post([&] {
      order.push_back("c");
      all_ran.set_value();
    });
    all_posted.set_value();
  });
  ASSERT_EQ(all_ran.get_future().wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(may_run_inside);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a end", "c"}));
  caller.Leave();
}

// The loop runs the continuations that its own events met with the turn
// given up: inside one, another thread, or the loop thread itself, polls for
// a result it waits for; after them the loop takes the turn back.
TEST(CompletionPoller, TheLoopRunsItsPostedTasksWithTheTurnGivenUp) {
  CompletionPoller poller;
  poller.OnStart();  // a call outstanding, handed to the loop
  std::promise<bool> other_turn;
  std::promise<bool> own_turn;
  std::promise<CompletionPoller::Turn> after;
  std::thread loop([&] {
    if (poller.LoopTurn(false) != CompletionPoller::Turn::kNext) return;
    // An event's handler meets a continuation while the loop polls.
    poller.Post([&] {
      bool other = false;
      OnThread([&] {
        other = poller.CallerTurn();
        if (other) poller.CallerLeave();
      });
      other_turn.set_value(other);
      const bool own = poller.CallerTurn();
      if (own) poller.CallerLeave();
      own_turn.set_value(own);
    });
    after.set_value(poller.LoopTurn(false));
  });
  auto other = other_turn.get_future();
  auto own = own_turn.get_future();
  auto next = after.get_future();
  const bool task_ran = own.wait_for(kBound) == std::future_status::ready;
  const bool ran = next.wait_for(kBound) == std::future_status::ready;
  poller.Shutdown();
  loop.join();
  poller.RunPosted();  // a task the loop never ran
  ASSERT_TRUE(task_ran) << "the loop did not run its posted task before polling on";
  ASSERT_TRUE(ran) << "the loop never took its turn back";
  EXPECT_TRUE(other.get()) << "another thread could not poll during the task";
  EXPECT_TRUE(own.get()) << "the loop thread could not poll during the task";
  EXPECT_EQ(next.get(), CompletionPoller::Turn::kNext);
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::etcd
