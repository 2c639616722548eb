#include "common/coordinator/future/future.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/future/promise.h"
#include "common/coordinator/kv_results.h"
#include "common/executor/dynamic_executor.h"
#include "support/latch.h"
#include "support/log_capture.h"

namespace plimb::tesk::common::coordinator::future {
namespace {

// The text of the std::runtime_error that `fn` throws, or "" when none.
std::string ThrownText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(Future, ResultAndFailureTexts) {
  struct Case {
    const char* name;
    std::function<Future<int>()> make;  // a future whose promise is done with
    std::string first_get;              // "" when the first Get returns 42
  } cases[] = {
      {"set then dropped", [] { Promise<int> p; p.SetResult(42); return p.GetFuture(); }, ""},
      {"set twice, first wins",
       [] {
         Promise<int> p;
         p.SetResult(42);
         p.SetResult(7);
         return p.GetFuture();
       },
       ""},
      {"broken", [] { Promise<int> p; return p.GetFuture(); }, "Broken promise"},
      {"invalid", [] { return Future<int>(); }, "Invalid Future."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Future<int> f = c.make();
    Future<int> copy = f;
    if (c.first_get.empty()) {
      EXPECT_EQ(f.Get(), 42);
    } else {
      EXPECT_EQ(ThrownText([&] { f.Get(); }), c.first_get);
    }
    // A second Get, through the same future or a copy, always fails; on a
    // broken state it reports the retrieval, not the break.
    const std::string second =
        f.Valid() ? "Result of Future retrieved already." : "Invalid Future.";
    EXPECT_EQ(ThrownText([&] { f.Get(); }), second);
    EXPECT_EQ(ThrownText([&] { copy.Get(); }), second);
  }
}

TEST(Future, TwoFuturesOfOnePromiseShareOneResult) {
  Promise<std::string> p;
  Future<std::string> a = p.GetFuture();
  Future<std::string> b = p.GetFuture();
  p.SetResult(std::string("once"));
  EXPECT_EQ(a.Get(), "once");
  EXPECT_EQ(ThrownText([&] { b.Get(); }), "Result of Future retrieved already.");
}

TEST(Future, ContinuationAttachedBeforeRunsOnTheFulfillingThread) {
  auto p = std::make_shared<Promise<int>>();
  std::thread::id ran_on;
  std::optional<int> seen;
  p->GetFuture().Then([&](Future<int> f) {
    ran_on = std::this_thread::get_id();
    seen = f.Get();
  });
  EXPECT_FALSE(seen.has_value());
  std::thread setter([&] { p->SetResult(5); });
  const std::thread::id setter_id = setter.get_id();
  setter.join();
  EXPECT_EQ(ran_on, setter_id);
  EXPECT_EQ(seen, 5);
  // The continuation took the result.
  EXPECT_EQ(ThrownText([&] { p->GetFuture().Get(); }), "Result of Future retrieved already.");
}

// SetResultElsewhere hands a stored continuation to `post` instead of running
// it; without a continuation nothing is posted. Either way the result is
// there for Get.
TEST(Future, SetResultElsewhereHandsTheContinuationOn) {
  for (const bool with_continuation : {true, false}) {
    SCOPED_TRACE(with_continuation ? "with a continuation" : "without");
    Promise<int> p;
    Future<int> f = p.GetFuture();
    std::thread::id ran_on;
    if (with_continuation) f.Then([&](Future<int>) { ran_on = std::this_thread::get_id(); });
    std::vector<std::function<void()>> posted;
    p.SetResultElsewhere(3, [&](std::function<void()> task) { posted.push_back(std::move(task)); });
    ASSERT_EQ(posted.size(), with_continuation ? 1u : 0u);
    if (with_continuation) {
      EXPECT_EQ(ran_on, std::thread::id());  // not run by the fulfilling thread
      std::thread runner(std::move(posted.front()));
      const std::thread::id runner_id = runner.get_id();
      runner.join();
      EXPECT_EQ(ran_on, runner_id);
    }
    EXPECT_EQ(f.Get(), 3);  // the continuation left the result untaken
  }
}

// A thread with a continuation sink (a caller doing a back end's work while
// it waits) hands the user's continuations to the sink, for fulfilment and
// for a broken promise alike. The back end's own continuations
// (ThenInLibrary) run on where they are.
TEST(Future, ASinkTakesTheUsersContinuationsButNotTheLibrarys) {
  struct Sink final : ContinuationQueue {
    void Post(std::function<void()> task) override { posted.push_back(std::move(task)); }
    const Lane& lane() const override { return lane_; }
    bool OnQueueThread() const override { return false; }
    bool RunQueuedUntil(const std::function<bool()>&) override { return false; }
    std::vector<std::function<void()>> posted;
    Lane lane_{"sink"};
  };
  struct Case {
    const char* name;
    bool in_library;
    bool set;
  } cases[] = {{"user's, set", false, true},
               {"user's, broken", false, false},
               {"library's, set", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Future<int> f;
    bool ran = false;
    auto sink_owner = std::make_shared<Sink>();
    const std::shared_ptr<ContinuationQueue> as_queue = sink_owner;
    Sink& sink = *sink_owner;
    {
      auto p = std::make_unique<Promise<int>>();
      f = p->GetFuture();
      auto continuation = [&](Future<int>) { ran = true; };
      if (c.in_library) {
        internal::ThenInLibrary<int>(f, continuation);
      } else {
        f.Then(continuation);
      }
      internal::ScopedContinuationSink scope(as_queue);
      if (c.set) {
        p->SetResult(4);
      } else {
        p.reset();
      }
    }
    EXPECT_EQ(internal::CurrentContinuationSink(), nullptr);  // the scope put it back
    if (c.in_library) {
      EXPECT_TRUE(ran);
      EXPECT_TRUE(sink.posted.empty());
      EXPECT_EQ(f.Get(), 4);
      continue;
    }
    EXPECT_FALSE(ran);
    ASSERT_EQ(sink.posted.size(), 1u);
    sink.posted.front()();
    EXPECT_TRUE(ran);
    if (c.set) {
      EXPECT_EQ(f.Get(), 4);
    } else {
      EXPECT_EQ(ThrownText([&] { f.Get(); }), "Broken promise");
    }
  }
}

TEST(Future, ContinuationAttachedAfterRunsAtOnceOnTheCaller) {
  struct Case {
    const char* name;
    bool set;
    std::string get_text;
  } cases[] = {{"set", true, ""}, {"broken", false, "Broken promise"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Future<int> f;
    {
      Promise<int> p;
      f = p.GetFuture();
      if (c.set) p.SetResult(8);
    }
    bool ran = false;
    Future<int>& same = f.Then([&](Future<int> g) {
      ran = true;
      EXPECT_EQ(ThrownText([&] { EXPECT_EQ(g.Get(), 8); }), c.get_text);
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(&same, &f);
  }
}

TEST(Future, BreakingRunsAStoredContinuation) {
  std::string text;
  {
    Promise<int> p;
    p.GetFuture().Then([&](Future<int> f) { text = ThrownText([&] { f.Get(); }); });
  }
  EXPECT_EQ(text, "Broken promise");
}

// The continuation is the last owner of its promise and drops it while the
// promise is still completing: the completion must not touch the freed state
// afterwards (a use after free that only --asan sees).
TEST(FutureUnderSanitizers, ContinuationMayDropItsOwnPromise) {
  auto owner = std::make_unique<Promise<int>>();
  Promise<int>* promise = owner.get();
  std::optional<int> seen;
  promise->GetFuture().Then([&owner, &seen](Future<int> f) {
    owner.reset();
    seen = f.Get();
  });
  promise->SetResult(4);
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(seen, 4);
}

TEST(Future, OnlyTheFirstContinuationRuns) {
  Promise<int> p;
  Future<int> f = p.GetFuture();
  int first = 0, second = 0;
  f.Then([&](Future<int>) { ++first; }).Then([&](Future<int>) { ++second; });
  p.SetResult(1);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
}

TEST(Future, ThenOnAnInvalidFutureDoesNothing) {
  Future<int> f;
  bool ran = false;
  f.Then([&](Future<int>) { ran = true; });
  f.Then(nullptr);
  EXPECT_FALSE(ran);
}

TEST(Future, ThenWithAnEmptyCallbackThrowsAtTheCall) {
  Promise<int> p;
  EXPECT_THROW(p.GetFuture().Then(nullptr), std::bad_function_call);
  p.SetResult(3);  // nothing was stored: fulfilling does not throw
  EXPECT_THROW(p.GetFuture().Then(Future<int>::Callback()), std::bad_function_call);
  EXPECT_EQ(p.GetFuture().Get(), 3);
}

TEST(Future, ThrowingContinuationIsLoggedAndWaitersStillWake) {
  testing::LogCapture capture;
  auto p = std::make_shared<Promise<int>>();
  Future<int> f = p->GetFuture();
  f.Then([](Future<int>) { throw std::runtime_error("callback failed"); });
  std::thread setter([p] { p->SetResult(11); });  // must not terminate
  EXPECT_EQ(f.Get(), 11);
  setter.join();
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].channel, "coordinator");
  EXPECT_EQ(records[0].severity, boost::log::trivial::error);
  EXPECT_EQ(records[0].message, "continuation of a future threw: callback failed");
}

TEST(Future, ManyWaitersOneWinner) {
  constexpr int kWaiters = 8;
  auto p = std::make_shared<Promise<RangeResult>>();
  std::atomic<int> winners{0}, losers{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([f = p->GetFuture(), &winners, &losers] {
      try {
        if (f.Get().count == 3) ++winners;
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()) == "Result of Future retrieved already.") ++losers;
      }
    });
  }
  RangeResult r;
  r.count = 3;
  p->SetResult(std::move(r));
  for (auto& w : waiters) w.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(losers.load(), kWaiters - 1);
}

// Fulfilling, breaking, attaching and waiting race on many states (run under
// --tsan): every state completes once and every caller wakes.
TEST(Future, RacingFulfilAttachAndWait) {
  for (int round = 0; round < 200; ++round) {
    auto p = std::make_shared<Promise<int>>();
    Future<int> f = p->GetFuture();
    std::atomic<int> continuations{0};
    std::thread attacher([f, &continuations]() mutable {
      f.Then([&continuations](Future<int>) { ++continuations; });
    });
    const bool break_it = round % 2 == 1;
    std::thread fulfiller([p = std::move(p), break_it]() mutable {
      if (!break_it) p->SetResult(77);
      p.reset();
    });
    std::string outcome;
    try {
      outcome = std::to_string(f.Get());
    } catch (const std::runtime_error& e) {
      outcome = e.what();
    }
    attacher.join();
    fulfiller.join();
    EXPECT_EQ(continuations.load(), 1);
    EXPECT_EQ(outcome, break_it ? "Broken promise" : "77");
  }
}

// The workers of a library pool that each wait for a result whose
// continuation is handed to that same pool: every worker waits, and the
// continuations queue behind them (an election's pool whose continuations
// ask for the leader again and wait). Each waiting worker runs its own
// continuation, at any count of waiters; every continuation runs once.
TEST(Future, WorkersWaitingForContinuationsQueuedOnTheirOwnPoolEnd) {
  constexpr uint32_t kWorkers = 2;
  for (const int count : {2, 6, 16}) {
    SCOPED_TRACE(count);
    std::unique_ptr<DynamicExecutor> pool = NewDynamicExecutor(kWorkers, kWorkers);
    ASSERT_EQ(pool->Start(), 0);
    std::vector<Promise<int>> promises(count);
    std::vector<Future<int>> futures;
    for (Promise<int>& promise : promises) futures.push_back(promise.GetFuture());
    std::vector<std::atomic<int>> runs(count);
    testing::Latch attached(kWorkers);
    testing::Latch finished(count);
    std::atomic<int> wrong{0};
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(pool->DoExecute(__FILE__, __LINE__, [&, i] {
        futures[i].Then([&runs, i](Future<int>) { runs[i].fetch_add(1); });
        if (i < static_cast<int>(kWorkers)) attached.CountDown();
        if (futures[i].Get() != i) wrong.fetch_add(1);
        finished.CountDown();
      }));
    }
    ASSERT_TRUE(attached.Wait());
    for (int i = 0; i < count; ++i) {
      promises[i].SetResultElsewhere(int{i}, [&pool](std::function<void()> task) {
        pool->DoExecute(__FILE__, __LINE__, std::move(task));
      });
    }
    ASSERT_TRUE(finished.Wait(std::chrono::seconds(120))) << "workers still waiting";
    pool->Stop();
    pool->Join();
    EXPECT_EQ(wrong.load(), 0);
    for (int i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  }
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::future
