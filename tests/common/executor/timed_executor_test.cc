/*
 * Tests the timer through its public calls: tasks go in with DoExecuteAt, which gives back an id
 * or 0 for a refusal, and run after Start on the timer's own thread or on a pool. Tasks record
 * themselves in a RunLog; a test polls it with WaitUntil and compares names and threads after
 * Join. The polling has to come before Join, because Join discards what is not yet due. Several
 * tests schedule before Start so that the thread finds a known set of tasks. A shared_ptr captured
 * by a task shows, by its use count, when the timer lets that task go.
 */
#include "common/executor/timed_executor_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/executor/dynamic_executor.h"
#include "common/executor/executor_test_util.h"
#include "support/log_capture.h"

namespace plimb::tesk::common {
namespace {

using testing::CurrentThreadName;
using testing::WaitUntil;
using plimb::tesk::testing::LogCapture;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::hours;
using std::chrono::milliseconds;

// Records the order in which a timer's tasks ran, from any thread.
class RunLog {
 public:
  // The returned closure keeps a plain pointer to this log, so the log must outlive the timer. The
  // tests declare the log first, which destroys it last.
  std::function<void()> Task(const std::string& name) {
    return [this, name] {
      std::lock_guard<std::mutex> lock(mutex_);
      // Both lists grow under one lock, so entry i of names_ and entry i of threads_ describe the
      // same run.
      names_.push_back(name);
      threads_.push_back(CurrentThreadName());
    };
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }
  std::vector<std::string> Threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  // Takes mutex_ through Names(), so it must not be called with the lock held: the mutex is not
  // recursive.
  size_t Size() { return Names().size(); }

 private:
  std::mutex mutex_;  // guards names_ and threads_
  std::vector<std::string> names_;
  std::vector<std::string> threads_;
};

TEST(TimedExecutor, IssuesIdsFromOneAndRefusesWhileStopping) {
  auto timer = NewTimer();
  const auto later = SteadyClock::now() + hours(1);
  EXPECT_EQ(timer->DoExecuteAt(__FILE__, __LINE__, later, [] {}), 1u);
  EXPECT_EQ(timer->DoExecuteAt(__FILE__, __LINE__, later, [] {}), 2u);
  timer->Stop();
  std::function<void()> refused = [] {};
  // 0 marks a refusal, which is why ids begin at 1.
  EXPECT_EQ(timer->DoExecuteAt(__FILE__, __LINE__, later, std::move(refused)), 0u);
  EXPECT_TRUE(refused) << "a refused task stays with its caller";
  timer->Join();
  // Join makes the timer accept tasks again even without a Start. The refused call used up no id,
  // so the sequence is 1, 2, 3.
  EXPECT_EQ(timer->DoExecuteAt(__FILE__, __LINE__, later, std::move(refused)), 3u)
      << "ids are never reused";
}

TEST(TimedExecutor, RunsTasksInTimeOrderAndEqualTimesInSchedulingOrder) {
  RunLog log;
  auto timer = NewTimer();
  // Scheduled before Start, so all are in the table before any is collected.
  const auto base = SteadyClock::now();
  // By time: d lies an hour back, b, c and f share 10 ms and keep their scheduling order, e
  // follows at 20 ms and a at 30 ms.
  timer->DoExecuteAt(__FILE__, __LINE__, base + milliseconds(30), log.Task("a"));
  timer->DoExecuteAt(__FILE__, __LINE__, base + milliseconds(10), log.Task("b"));
  timer->DoExecuteAt(__FILE__, __LINE__, base + milliseconds(10), log.Task("c"));
  timer->DoExecuteAt(__FILE__, __LINE__, base - hours(1), log.Task("d"));
  timer->DoExecuteAt(__FILE__, __LINE__, base + milliseconds(20), log.Task("e"));
  timer->DoExecuteAt(__FILE__, __LINE__, base + milliseconds(10), log.Task("f"));
  std::vector<std::string> expected = {"d", "b", "c", "f", "e", "a"};
  // Twenty ties at 40 ms make it unlikely that an unordered tie passes by chance.
  for (int i = 0; i < 20; ++i) {
    timer->DoExecuteAt(__FILE__, __LINE__, base + milliseconds(40), log.Task(std::to_string(i)));
    expected.push_back(std::to_string(i));
  }
  ASSERT_EQ(timer->Start(), 0);
  EXPECT_EQ(timer->Start(), 0) << "a second Start is harmless";
  WaitUntil([&] { return log.Size() == expected.size(); });
  timer->Join();
  EXPECT_EQ(log.Names(), expected);
  for (const std::string& thread : log.Threads()) {
    EXPECT_TRUE(std::regex_match(thread, std::regex("exec-timer:[0-9]+"))) << thread;
  }
}

TEST(TimedExecutor, CancelsTasksThatAreNotYetDue) {
  RunLog log;
  auto timer = NewTimer();
  // Already due, yet nothing runs before Start, so cancelling the first task cannot race with its
  // run.
  const auto past = SteadyClock::now() - milliseconds(1);
  const uint64_t first = timer->DoExecuteAt(__FILE__, __LINE__, past, log.Task("first"));
  const uint64_t twin = timer->DoExecuteAt(__FILE__, __LINE__, past, log.Task("twin"));
  auto token = std::make_shared<int>(0);  // held by the later task
  const uint64_t later = timer->DoExecuteAt(__FILE__, __LINE__, SteadyClock::now() + hours(1),
                                            [token, run = log.Task("later")] { run(); });
  EXPECT_TRUE(timer->Cancel(first));
  EXPECT_FALSE(timer->Cancel(first)) << "already cancelled";
  EXPECT_FALSE(timer->Cancel(0));
  EXPECT_FALSE(timer->Cancel(12345));
  EXPECT_TRUE(timer->Cancel(later));
  EXPECT_EQ(token.use_count(), 1) << "Cancel releases the task";
  ASSERT_EQ(timer->Start(), 0);
  // The twin logs itself from inside the task, so the Cancel below may come while that task is
  // still returning; it must fail then too.
  WaitUntil([&] { return log.Size() == 1; });
  EXPECT_FALSE(timer->Cancel(twin)) << "a task that ran cannot be cancelled";
  timer->Join();
  EXPECT_EQ(log.Names(), std::vector<std::string>{"twin"});
}

TEST(TimedExecutor, JoinDiscardsTasksNotYetDueAndStartRunsANewThread) {
  RunLog log;
  auto timer = NewTimer();
  ASSERT_EQ(timer->Start(), 0);
  auto token = std::make_shared<int>(0);  // held by the discarded tasks
  const uint64_t far =
      timer->DoExecuteAt(__FILE__, __LINE__, SteadyClock::now() + std::chrono::minutes(1),
                         [token, run = log.Task("far")] { run(); });
  const uint64_t never = timer->DoExecuteAt(__FILE__, __LINE__, SteadyClock::time_point::max(),
                                            [token, run = log.Task("never")] { run(); });
  ASSERT_NE(never, 0u);
  // The earliest time point counts as due at once, while the latest is accepted and just stays
  // pending. Once this task has run, only the two token holders are left for Join to discard.
  timer->DoExecuteAt(__FILE__, __LINE__, SteadyClock::time_point::min(), log.Task("now"));
  WaitUntil([&] { return log.Size() == 1; });
  timer->Join();
  EXPECT_EQ(token.use_count(), 1) << "Join releases the tasks it discards";
  EXPECT_FALSE(timer->Cancel(far)) << "Join forgets the discarded tasks";
  EXPECT_FALSE(timer->Cancel(never));

  // Back in the created state: tasks wait for the next Start.
  timer->DoExecuteAt(__FILE__, __LINE__, SteadyClock::now(), log.Task("again"));
  ASSERT_EQ(timer->Start(), 0);
  WaitUntil([&] { return log.Size() == 2; });
  timer->Join();
  EXPECT_EQ(log.Names(), (std::vector<std::string>{"now", "again"}));
  const std::vector<std::string> threads = log.Threads();
  EXPECT_NE(threads[0], threads[1]) << "the new thread takes the next number";
}

// Destroying a timer waits for the task that runs and drops every other,
// due or not: an owner that goes must not wait for a backlog of due tasks.
TEST(TimedExecutor, DestructionDropsDueTasksAndWaitsOnlyForTheRunningOne) {
  RunLog log;
  auto timer = NewTimer();
  // The running task calls through this pointer because reset() modifies the timer variable on the
  // test's thread meanwhile.
  TimedExecutorImpl* const raw = timer.get();
  auto token = std::make_shared<int>(0);  // held by the tasks that must be dropped
  const auto now = SteadyClock::now();
  std::atomic<bool> running{false};
  // Runs until the destructor has begun: a task may schedule on its timer
  // meanwhile, and is refused once the timer stops.
  raw->DoExecuteAt(__FILE__, __LINE__, now, [&running, raw] {
    running = true;
    WaitUntil([raw] {
      // Each accepted probe leaves an empty task that never comes due; the first 0 shows that the
      // timer is stopping and ends the wait.
      return raw->DoExecuteAt(__FILE__, __LINE__, SteadyClock::time_point::max(), [] {}) == 0;
    });
  });
  for (int i = 0; i < 4; ++i) {
    raw->DoExecuteAt(__FILE__, __LINE__, now, [token, run = log.Task("due")] { run(); });
  }
  ASSERT_EQ(raw->Start(), 0);
  // Of five tasks with equal times the waiting one was scheduled first, so it runs first and holds
  // up the four behind it. Without this wait the destructor could begin before any task ran.
  ASSERT_TRUE(WaitUntil([&] { return running.load(); }));
  timer.reset();
  EXPECT_EQ(log.Size(), 0u);
  EXPECT_EQ(token.use_count(), 1) << "the dropped tasks are released";
}

TEST(TimedExecutor, TaskMayRescheduleItselfOnItsTimer) {
  auto timer = NewTimer();
  ASSERT_EQ(timer->Start(), 0);
  std::atomic<int> runs{0};
  std::function<void()> tick;
  // The lambda refers to tick itself, so tick must stay alive until Join. Passing
  // std::function(tick) hands over a copy and keeps tick callable for the next round.
  tick = [&] {
    // fetch_add returns the old value: runs 1 to 4 reschedule, and the fifth computes 4 + 1 = 5
    // and stops.
    if (runs.fetch_add(1) + 1 < 5) {
      EXPECT_NE(timer->DoExecuteAt(__FILE__, __LINE__, SteadyClock::now(), std::function(tick)),
                0u);
    }
  };
  timer->DoExecuteAt(__FILE__, __LINE__, SteadyClock::now(), std::function(tick));
  WaitUntil([&] { return runs.load() == 5; });
  timer->Join();
  EXPECT_EQ(runs.load(), 5);
}

TEST(TimedExecutor, HandsDueTasksToItsPool) {
  RunLog log;
  auto pool = NewFixedSizeExecutor(2);
  ASSERT_EQ(pool->Start(), 0);
  // The timer gets a plain pointer to the pool, so the pool is declared first and outlives it.
  auto timer = NewTimer(pool.get());
  ASSERT_EQ(timer->Start(), 0);
  timer->DoExecuteAt(__FILE__, __LINE__, SteadyClock::now(), log.Task("pooled"));
  WaitUntil([&] { return log.Size() == 1; });
  // A digit straight after "exec-" tells a pool thread from the timer's own "exec-timer" thread.
  EXPECT_TRUE(std::regex_match(log.Threads()[0], std::regex("exec-[0-9]+:[0-9]+")))
      << log.Threads()[0];

  // A stopped pool refuses, and the timer drops the task.
  timer->Join();
  pool->Stop();
  timer->DoExecuteAt(__FILE__, __LINE__, SteadyClock::now(), log.Task("dropped"));
  ASSERT_EQ(timer->Start(), 0);
  timer->Join();  // the due task is collected and handed over before the thread ends
  pool->Join();
  EXPECT_EQ(log.Names(), std::vector<std::string>{"pooled"});
}

TEST(TimedExecutor, FaultyTasksAreLoggedAndTheTimerGoesOn) {
  LogCapture capture;
  RunLog log;
  auto timer = NewTimer();
  const auto now = SteadyClock::now();
  timer->DoExecuteAt("t/boom.cc", 9, now, [] { throw std::runtime_error("boom"); });
  timer->DoExecuteAt("t/empty.cc", 10, now, std::function<void()>());
  // Equal times run in scheduling order, so once this task is logged both faulty ones have been
  // dealt with.
  timer->DoExecuteAt(__FILE__, __LINE__, now, log.Task("after"));
  ASSERT_EQ(timer->Start(), 0);
  WaitUntil([&] { return log.Size() == 1; });
  timer->Join();
  std::vector<std::string> errors;
  for (const LogCapture::Record& record : capture.Records()) {
    if (record.severity == boost::log::trivial::error) errors.push_back(record.message);
  }
  // The reports give only the last part of the source path. The empty function was accepted when
  // scheduled and is reported only when its turn comes.
  EXPECT_EQ(errors, (std::vector<std::string>{"task from boom.cc:9 threw: boom",
                                              "empty task from empty.cc:10 skipped"}));
}

}  // namespace
}  // namespace plimb::tesk::common
