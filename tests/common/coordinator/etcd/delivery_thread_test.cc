// DeliveryThread as the queue of futures' continuations: one thread, one task
// at a time, in posting order, also when a task or another thread waits in
// Get for a continuation queued there; where a continuation goes once the
// thread has ended; and that the thread starts with its first task.
#include "common/coordinator/etcd/delivery_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/coordinator/future/promise.h"
#include "common/executor/thread_name.h"
#include "common/executor/executor_test_util.h"
#include "common/executor/wait_rule.h"
#include "support/latch.h"

namespace plimb::tesk::common::coordinator::etcd {
namespace {

using future::Future;
using future::Promise;
using ::plimb::tesk::testing::Latch;

// Far above any wait these tests expect to end: it tells "soon" from
// "never" on a loaded machine.
constexpr std::chrono::seconds kBound{30};

using common::testing::CurrentThreadName;
using common::testing::ThreadNamesStartingWith;

// What ran, in order, and on which thread. Thread-safe.
class Journal {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(what + "@" + CurrentThreadName());
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// A promise whose user continuation goes to `queue`.
std::unique_ptr<Promise<int>> QueuedPromise(const std::shared_ptr<DeliveryThread>& queue) {
  auto promise = std::make_unique<Promise<int>>();
  promise->SetContinuationQueue(queue);
  return promise;
}

// A producer that completes a state when a caller first waits for it, on
// the caller's thread (as a caller polling for its own result would): Get
// then always finds the state pending, and so waits for its continuation.
class CompletesWhenWaited final : public future::WaitDriver {
 public:
  explicit CompletesWhenWaited(std::function<void()> complete) : complete_(std::move(complete)) {}
  void DriveUntil(const std::function<bool()>&) override {
    if (complete_) std::exchange(complete_, nullptr)();
  }
  std::shared_ptr<future::ContinuationQueue> Continuations() const override { return nullptr; }

 private:
  std::function<void()> complete_;
};

// Stops the thread at the end of a test, whatever happened.
struct Stopper {
  std::shared_ptr<DeliveryThread> thread;
  ~Stopper() { thread->Stop(); }
};

// A task that waits for a continuation queued behind it does not jump the
// queue: it runs what was posted before the continuation, then the
// continuation, one at a time and in posting order, on the delivery thread.
TEST(DeliveryThread, ATaskWaitingForAQueuedContinuationRunsTheQueueInOrder) {
  auto deliveries = DeliveryThread::Create("test-order-cb");
  const Stopper stop{deliveries};
  Journal journal;
  std::promise<int> got;
  deliveries->Post([&] {
    journal.Add("task");
    auto first = QueuedPromise(deliveries);
    auto second = QueuedPromise(deliveries);
    auto completes = std::make_shared<CompletesWhenWaited>([&] {
      first->SetResult(1);
      deliveries->Post([&] { journal.Add("receiver"); });
      second->SetResult(2);
    });
    second->SetWaitDriver(completes);
    Future<int> f1 = first->GetFuture();
    Future<int> f2 = second->GetFuture();
    f1.Then([&](Future<int>) { journal.Add("c1"); });
    f2.Then([&](Future<int>) { journal.Add("c2"); });
    got.set_value(f2.Get());
    journal.Add("task end");
  });
  auto result = got.get_future();
  ASSERT_EQ(result.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(result.get(), 2);
  ASSERT_TRUE(deliveries->Flush());
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"task@test-order-cb", "c1@test-order-cb",
                                      "receiver@test-order-cb", "c2@test-order-cb",
                                      "task end@test-order-cb"}));
}

// Another library thread that waits for a continuation queued behind a
// running task waits for it (it neither runs it itself nor jumps the
// queue), unless the running task waits for that thread: then its Get is
// refused at once, and the result stays for a later Get.
TEST(DeliveryThread, AGetElsewhereWaitsForTheContinuationInTurnOrIsRefused) {
  struct Case {
    const char* name;
    bool task_waits_for_getter;  // the running task waits for the getter's lane
  } cases[] = {{"the running task waits for nothing", false},
               {"the running task waits for the getter", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto deliveries = DeliveryThread::Create("test-turn-cb");
    const Stopper stop{deliveries};
    Lane getter_lane("test-getter");  // held by the getter, as a watch thread holds its own
    Journal journal;
    Latch task_runs(1);
    Latch task_may_end(1);
    Latch getter_holds(1);
    deliveries->Post([&] {
      std::optional<LaneWait> waiting;
      if (c.task_waits_for_getter) {
        getter_holds.Wait(kBound);
        waiting.emplace(getter_lane);
      }
      task_runs.CountDown();
      task_may_end.Wait(kBound);
      journal.Add("task");
    });
    auto promise = QueuedPromise(deliveries);
    // Completed once the getter waits: the continuation is queued behind the task.
    auto completes = std::make_shared<CompletesWhenWaited>([&] { promise->SetResult(7); });
    promise->SetWaitDriver(completes);
    Future<int> future = promise->GetFuture();
    future.Then([&](Future<int>) { journal.Add("continuation"); });

    std::string refusal;
    int value = 0;
    std::thread getter([&] {
      SetCurrentThreadName("test-getter");
      const LaneHold holding(getter_lane);
      getter_holds.CountDown();
      ASSERT_TRUE(task_runs.Wait(kBound));
      try {
        value = future.Get();
      } catch (const std::runtime_error& e) {
        refusal = e.what();
      }
    });
    if (c.task_waits_for_getter) {
      getter.join();  // refused at once: the task still waits for it
      task_may_end.CountDown();
    } else {
      // A pause, so that the getter most likely waits in Get by the time
      // the task ends (the test holds either way).
      ASSERT_TRUE(task_runs.Wait(kBound));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      task_may_end.CountDown();
      getter.join();
    }
    ASSERT_TRUE(deliveries->Flush());
    EXPECT_EQ(journal.entries(),
              (std::vector<std::string>{"task@test-turn-cb", "continuation@test-turn-cb"}));
    if (c.task_waits_for_getter) {
      EXPECT_EQ(refusal, "Get refused: it would wait for test-turn-cb, whose thread waits for "
                         "this one");
      EXPECT_EQ(future.Get(), 7);
    } else {
      EXPECT_EQ(refusal, "");
      EXPECT_EQ(value, 7);
    }
  }
}

// Once the thread has ended, a continuation completed on one of the
// library's threads (a completion thread answering for an object that is
// gone) runs on a thread of its own, never there; one completed on a
// caller's thread runs there.
TEST(DeliveryThread, AContinuationAfterTheEndRunsOffTheLibrarysThreads) {
  struct Case {
    const char* name;
    const char* completing_thread;
    bool library;
    const char* runs_on;
  } cases[] = {{"a library thread", "test-lease-cq", true, "kx-finish"},
               {"a caller's thread", "test-caller", false, "test-caller"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto deliveries = DeliveryThread::Create("test-end-cb");
    deliveries->Post([] {});
    deliveries->Stop();
    auto promise = QueuedPromise(deliveries);
    Future<int> future = promise->GetFuture();
    std::promise<std::string> ran_on;
    future.Then([&](Future<int>) { ran_on.set_value(CurrentThreadName()); });
    std::thread([&] {
      if (c.library) {
        SetCurrentThreadName(c.completing_thread);
      } else {
        pthread_setname_np(pthread_self(), c.completing_thread);
      }
      promise->SetResult(3);
    }).join();
    auto where = ran_on.get_future();
    ASSERT_EQ(where.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(where.get(), c.runs_on);
    EXPECT_EQ(future.Get(), 3);
  }
}

// An object that never delivers anything costs no thread.
TEST(DeliveryThread, TheThreadStartsWithTheFirstTask) {
  auto deliveries = DeliveryThread::Create("test-lazy-cb");
  const Stopper stop{deliveries};
  EXPECT_TRUE(ThreadNamesStartingWith("test-lazy-cb").empty());
  std::promise<void> ran;
  deliveries->Post([&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(ThreadNamesStartingWith("test-lazy-cb").size(), 1u);
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::etcd
