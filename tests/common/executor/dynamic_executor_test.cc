#include "common/executor/dynamic_executor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/error_code.hpp>
#include <boost/thread/exceptions.hpp>

#include "common/executor/executor_test_util.h"
#include "support/log_capture.h"

namespace plimb::tesk::common {
namespace {

using testing::CurrentThreadName;
using testing::Meeting;
using testing::ThreadNamesStartingWith;
using testing::WaitUntil;
using plimb::tesk::testing::LogCapture;

TEST(DynamicExecutorOptions, NormalisesAgainstTheHardwareThreads) {
  struct Case {
    uint32_t hardware_threads;
    DynamicExecutorOptions requested;
    DynamicExecutorOptions expected;
  } cases[] = {
      {8, {2, 4}, {2, 4}},   {8, {1, 4}, {1, 4}},    {8, {0, 0}, {2, 8}},
      {8, {100, 0}, {2, 8}}, {8, {5, 3}, {5, 5}},    {8, {8, 9}, {8, 8}},
      {128, {1, 100}, {1, 64}}, {128, {65, 0}, {2, 64}},
      {1, {1, 4}, {1, 1}},   {1, {0, 0}, {2, 2}},    {1, {3, 1}, {2, 2}},
      {0, {1, 1}, {2, 2}},   {0, {0, 0}, {2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hardware_threads << " threads, {"
                                      << c.requested.min_threads << ", "
                                      << c.requested.max_threads << "}");
    DynamicExecutorOptions options = c.requested;
    NormalizeDynamicExecutorOptions(&options, c.hardware_threads);
    EXPECT_EQ(options.min_threads, c.expected.min_threads);
    EXPECT_EQ(options.max_threads, c.expected.max_threads);
  }
}

TEST(DynamicExecutorOptions, NullOptionsAreAFailedCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The failed check names the expression on standard output.
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        NormalizeDynamicExecutorOptions(nullptr, 8);
      },
      "tesk abort `_options' failed");
}

TEST(DynamicExecutorOptions, FactoriesNormalise) {
  for (const DynamicExecutorOptions& options :
       {DefaultDynamicExecutorOptions(), FixedSizeExecutorOptions(0),
        FixedSizeExecutorOptions(1000), MinMaxDynamicExecutorOptions(7, 3),
        NewDynamicExecutor(0, 1000)->options(),
        DynamicExecutor(DynamicExecutorOptions{0, 0}).options()}) {
    EXPECT_GE(options.min_threads, 1u);
    EXPECT_LE(options.max_threads, 64u);
    EXPECT_LE(options.min_threads, options.max_threads);
  }
  EXPECT_EQ(NewFixedSizeExecutor(1)->options().max_threads, 1u);
}

TEST(DynamicExecutor, RefusesTasksUntilStarted) {
  auto pool = NewFixedSizeExecutor(1);
  bool ran = false;
  std::function<void()> task = [&ran] { ran = true; };
  EXPECT_FALSE(pool->DoExecute("", 0, std::move(task)));
  EXPECT_TRUE(task) << "a refused task stays with its caller";
  ASSERT_EQ(pool->Start(), 0);
  EXPECT_TRUE(pool->DoExecute(__FILE__, __LINE__, std::move(task)));
  pool->Join();
  EXPECT_TRUE(ran);
}

TEST(DynamicExecutor, FixedSizePoolRunsItsThreadsInParallel) {
  auto pool = NewFixedSizeExecutor(3);
  // 3 on machines with 3 hardware threads or more, else 2.
  const int n = static_cast<int>(pool->options().min_threads);
  ASSERT_EQ(pool->Start(), 0);
  EXPECT_EQ(pool->Start(), 0) << "a second Start is harmless";
  // n tasks that wait for each other can only finish on n threads.
  Meeting meeting(n);
  std::mutex mutex;
  std::vector<std::string> names;  // guarded by mutex
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(pool->DoExecute(__FILE__, __LINE__, [&] {
      EXPECT_TRUE(meeting.ArriveAndWait());
      std::lock_guard<std::mutex> lock(mutex);
      names.push_back(CurrentThreadName());
    }));
  }
  pool->Join();
  ASSERT_EQ(names.size(), static_cast<size_t>(n));
  std::set<std::string> counts, indexes, expected_counts;
  for (int i = 1; i <= n; ++i) expected_counts.insert(std::to_string(i));
  const std::regex consumer_name("exec-([0-9]+):([0-9]+)");
  for (const std::string& name : names) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(name, match, consumer_name)) << name;
    counts.insert(match[1]);
    indexes.insert(match[2]);
  }
  EXPECT_EQ(counts, expected_counts);
  EXPECT_EQ(indexes.size(), names.size()) << "every pool thread of the process has its own number";
  EXPECT_TRUE(ThreadNamesStartingWith("exec-").empty()) << "Join ends every thread";
}

TEST(DynamicExecutor, QueuesGrowBeyondTheirPreallocatedNodes) {
  auto pool = NewFixedSizeExecutor(1);
  ASSERT_EQ(pool->Start(), 0);
  // The one thread is held until every task is queued.
  Meeting release(2);
  ASSERT_TRUE(pool->DoExecute(__FILE__, __LINE__, [&] { release.ArriveAndWait(); }));
  std::atomic<int> ran{0};
  auto token = std::make_shared<int>(0);  // held by every queued task
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(pool->DoExecute(__FILE__, __LINE__, [&ran, token] { ran.fetch_add(1); }));
  }
  release.ArriveAndWait();
  pool->Join();
  EXPECT_EQ(ran.load(), 2000);
  EXPECT_EQ(token.use_count(), 1) << "recycled task records keep no callable";
}

// Every task that DoExecute accepted runs, also when Stop races with
// submitters: none is left in the queue with no thread to run it.
TEST(DynamicExecutor, EveryAcceptedTaskRunsWhenStopRacesWithSubmitters) {
  for (const auto& [min, max] : {std::pair{2u, 2u}, std::pair{1u, 4u}}) {
    auto pool = NewDynamicExecutor(min, max);
    ASSERT_EQ(pool->Start(), 0);
    std::atomic<int> accepted{0}, ran{0};
    std::vector<std::thread> submitters;
    for (int i = 0; i < 4; ++i) {
      submitters.emplace_back([&] {
        while (pool->DoExecute(__FILE__, __LINE__, [&ran] { ran.fetch_add(1); })) {
          accepted.fetch_add(1);
        }
      });
    }
    WaitUntil([&] { return accepted.load() > 5000; });
    pool->Stop();
    for (std::thread& submitter : submitters) submitter.join();
    pool->Join();
    EXPECT_EQ(ran.load(), accepted.load());
  }
}

TEST(DynamicExecutor, JoinedPoolRefusesUntilStartedAgain) {
  auto pool = NewDynamicExecutor(1, 2);
  ASSERT_EQ(pool->Start(), 0);
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool->DoExecute(__FILE__, __LINE__, [&ran] { ran.fetch_add(1); }));
  pool->Stop();
  std::function<void()> late = [&ran] { ran.fetch_add(100); };
  EXPECT_FALSE(pool->DoExecute(__FILE__, __LINE__, std::move(late)));
  EXPECT_TRUE(late);
  pool->Join();
  EXPECT_EQ(ran.load(), 1) << "tasks queued before Stop run before Join returns";
  EXPECT_FALSE(pool->DoExecute(__FILE__, __LINE__, std::move(late)));
  EXPECT_EQ(pool->Start(), 0);
  EXPECT_TRUE(pool->DoExecute(__FILE__, __LINE__, std::move(late)));
  pool->Join();
  EXPECT_EQ(ran.load(), 101);
}

TEST(DynamicExecutor, DynamicPoolGrowsToItsMaximumAndShrinksBack) {
  DynamicExecutor pool(DynamicExecutorOptions{1, 4}, std::chrono::milliseconds(50));
  const int max = static_cast<int>(pool.options().max_threads);
  if (max == static_cast<int>(pool.options().min_threads)) {
    GTEST_SKIP() << "one hardware thread: no spares";
  }
  ASSERT_EQ(pool.Start(), 0);
  // Tasks held until the threads are counted: a spare ends 50 ms after its
  // last task, sooner than a loaded machine may let the test look.
  std::atomic<bool> release{false};
  std::atomic<int> running{0}, peak{0}, finished{0};
  auto task = [&] {
    const int now = running.fetch_add(1) + 1;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    WaitUntil([&] { return release.load(); });
    running.fetch_sub(1);
    finished.fetch_add(1);
  };
  const int submitted = 2 * max;
  for (int i = 0; i < submitted; ++i) ASSERT_TRUE(pool.DoExecute(__FILE__, __LINE__, task));
  ASSERT_TRUE(WaitUntil([&] { return running.load() == max; }));
  const std::vector<std::string> spares = ThreadNamesStartingWith("exec-spare");
  EXPECT_EQ(spares.size(), static_cast<size_t>(max - 1));
  for (const std::string& name : spares) {
    EXPECT_TRUE(std::regex_match(name, std::regex("exec-spare[1-3]:[0-9]+"))) << name;
  }
  EXPECT_EQ(ThreadNamesStartingWith("exec-mgr:").size(), 1u);
  release = true;
  ASSERT_TRUE(WaitUntil([&] { return finished.load() == submitted; }));
  EXPECT_EQ(peak.load(), max) << "never more threads than max_threads";
  // Idle spares end after their timeout and the manager joins them.
  WaitUntil([&] { return ThreadNamesStartingWith("exec-spare").empty(); });
  pool.Join();
}

// A task queued while every awake thread is inside a task gets a thread: an
// idle one woken ({2, 2}, {2, 4}), or a new one when every thread is busy
// ({1, 2}, {1, 4}: the manager runs A). Task A waits for task B, queued after
// A began, and B must not wait for A to give up.
TEST(DynamicExecutor, TaskQueuedWhileOthersRunGetsAThread) {
  for (const auto& [min, max] :
       {std::pair{2u, 2u}, std::pair{2u, 4u}, std::pair{1u, 2u}, std::pair{1u, 4u}}) {
    SCOPED_TRACE(::testing::Message() << "{" << min << ", " << max << "}");
    auto pool = NewDynamicExecutor(min, max);
    if (pool->options().max_threads != max) continue;  // too few hardware threads
    ASSERT_EQ(pool->Start(), 0);
    for (int round = 0; round < 20; ++round) {
      std::atomic<bool> a_started{false}, b_ran{false}, a_saw_b{false};
      ASSERT_TRUE(pool->DoExecute(__FILE__, __LINE__, [&] {
        a_started = true;
        a_saw_b = WaitUntil([&] { return b_ran.load(); });
      }));
      ASSERT_TRUE(WaitUntil([&] { return a_started.load(); }));
      ASSERT_TRUE(pool->DoExecute(__FILE__, __LINE__, [&] { b_ran = true; }));
      ASSERT_TRUE(WaitUntil([&] { return b_ran.load(); }));
      pool->Stop();
      pool->Join();
      EXPECT_TRUE(a_saw_b);
      ASSERT_EQ(pool->Start(), 0);
      if (::testing::Test::HasFailure()) break;
    }
    pool->Join();
  }
}

// A spare is for a task that would otherwise wait behind busy threads. A
// thread that is still starting looks at the queue before it sleeps: a task
// queued right after Start, before the manager's first look, needs no spare.
TEST(DynamicExecutor, TaskQueuedAsThePoolStartsStartsNoSpare) {
  LogCapture capture;
  auto pool = NewDynamicExecutor(1, 4);
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(pool->Start(), 0);
    std::atomic<bool> done{false};
    ASSERT_TRUE(pool->DoExecute(__FILE__, __LINE__, [&done] { done = true; }));
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    pool->Join();
  }
  EXPECT_EQ(capture.Count("exec-mgr:"), 50u);
  EXPECT_EQ(capture.Count("exec-spare"), 0u);
}

// Makes a {1, 2} pool start a spare: the manager runs a gate while two tasks
// queue up, and the first of them gets a spare. Of the two tasks, the one on the spare runs `on_spare`; the other
// waits until it has begun. `submit` queues a task. Returns once the spare
// runs `on_spare`; the tasks share what they use, as they may outlast the call.
void StartSpare(const std::function<void(std::function<void()>)>& submit,
                std::function<void()> on_spare) {
  struct Shared {
    Meeting gate{2};
    std::atomic<bool> spare_busy{false};
  };
  auto shared = std::make_shared<Shared>();
  auto task = [shared, on_spare] {
    if (CurrentThreadName().rfind("exec-spare", 0) != 0) {
      WaitUntil([&] { return shared->spare_busy.load(); });
      return;
    }
    shared->spare_busy = true;
    on_spare();
  };
  submit([shared] { shared->gate.ArriveAndWait(); });
  submit(task);
  submit(task);
  shared->gate.ArriveAndWait();
  WaitUntil([&] { return shared->spare_busy.load(); });
}

// A spare that ends after its manager (here: one busy when the pool stops)
// must not be taken, after a restart, for the new manager's first spare: the
// manager would wait for that live spare instead of running tasks.
TEST(DynamicExecutor, RestartedManagerGoesOnRunningTasks) {
  DynamicExecutor pool(DynamicExecutorOptions{1, 2}, std::chrono::hours(1));
  if (pool.options().max_threads < 2) GTEST_SKIP() << "one hardware thread: no spares";
  auto submit = [&pool](std::function<void()> task) {
    EXPECT_TRUE(pool.DoExecute(__FILE__, __LINE__, std::move(task)));
  };
  ASSERT_EQ(pool.Start(), 0);
  std::atomic<bool> release{false};
  StartSpare(submit, [&release] { WaitUntil([&] { return release.load(); }); });
  pool.Stop();
  release = true;
  pool.Join();

  // The restarted manager is to start its spare in its first pass, so the
  // gate is queued from another thread as soon as the pool accepts tasks.
  std::atomic<bool> trying{false};
  auto submit_at_start = [&pool, &trying](std::function<void()> task) {
    while (!pool.DoExecute(__FILE__, __LINE__, std::move(task))) trying = true;
  };
  std::thread early([&] { StartSpare(submit_at_start, [] {}); });
  WaitUntil([&] { return trying.load(); });
  ASSERT_EQ(pool.Start(), 0);
  early.join();
  // Two tasks that wait for each other need the manager and the spare.
  Meeting pair(2);
  std::atomic<int> met{0};
  for (int i = 0; i < 2; ++i) {
    submit([&] {
      if (pair.ArriveAndWait()) met.fetch_add(1);
    });
  }
  WaitUntil([&] { return met.load() == 2; });
  pool.Join();
  EXPECT_EQ(met.load(), 2);
}

// A task cannot join the pool that runs it, whichever kind of pool thread it
// runs on: Join stops the pool and raises the resource-deadlock error instead
// of waiting (a spare would wait for the manager, which waits for its spares).
TEST(DynamicExecutor, JoinFromItsOwnTaskRaisesResourceDeadlock) {
  struct Case {
    std::string thread;  // how the name of the thread whose task joins begins
    DynamicExecutorOptions options;
  } cases[] = {
      {"exec-1:", {1, 1}},
      {"exec-mgr:", {1, 2}},
      {"exec-spare", {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread);
    DynamicExecutor pool(c.options);
    if (c.options.max_threads != pool.options().max_threads) GTEST_SKIP() << "one hardware thread";
    ASSERT_EQ(pool.Start(), 0);
    std::atomic<bool> queued{false}, joined{false};
    std::atomic<int> deadlock_errors{0};
    auto join_or_wait = [&] {
      // The pool stops at the join: not before both joiners are queued (a
      // spare may start on the first before the second is queued).
      WaitUntil([&] { return queued.load(); });
      if (CurrentThreadName().rfind(c.thread, 0) != 0) {
        WaitUntil([&] { return joined.load(); });
        return;
      }
      try {
        pool.Join();
        ADD_FAILURE() << "Join returned on a pool thread";
      } catch (const boost::thread_resource_error& e) {
        EXPECT_EQ(e.code(), boost::system::errc::resource_deadlock_would_occur);
        deadlock_errors.fetch_add(1);
      }
      joined = true;
    };
    // The first thread runs the gate while two joiners queue up; in a dynamic
    // pool the first joiner gets a spare, and the two joiners then run on the
    // spare and on the manager.
    Meeting gate(2);
    ASSERT_TRUE(pool.DoExecute(__FILE__, __LINE__, [&gate] { gate.ArriveAndWait(); }));
    ASSERT_TRUE(pool.DoExecute(__FILE__, __LINE__, join_or_wait));
    ASSERT_TRUE(pool.DoExecute(__FILE__, __LINE__, join_or_wait));
    queued = true;
    gate.ArriveAndWait();
    WaitUntil([&] { return joined.load(); });
    EXPECT_FALSE(pool.DoExecute(__FILE__, __LINE__, [] {})) << "the pool is stopped";
    pool.Join();
    EXPECT_GE(deadlock_errors.load(), 1);
  }
}

TEST(DynamicExecutor, ReportsSlowTasksWithTheirSourceOrStack) {
  LogCapture capture;
  auto pool = NewFixedSizeExecutor(1);
  ASSERT_EQ(pool->Start(), 0);
  auto slow = [] { std::this_thread::sleep_for(std::chrono::milliseconds(820)); };
  ASSERT_TRUE(pool->DoExecute("a/b/c", 12, slow));
  ASSERT_TRUE(pool->DoExecute("", 0, slow));
  ASSERT_TRUE(pool->DoExecute("fast/task.cc", 7, [] {}));
  pool->Join();

  std::vector<LogCapture::Record> reports;
  for (const LogCapture::Record& record : capture.Records()) {
    if (record.message.rfind("task cost ", 0) == 0 || record.message.rfind("source: ", 0) == 0 ||
        record.message.rfind("stack:", 0) == 0) {
      reports.push_back(record);
    }
  }
  ASSERT_EQ(reports.size(), 4u);
  const std::regex cost("task cost ([0-9]+)ms!");
  for (int i : {0, 2}) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(reports[i].message, match, cost)) << reports[i].message;
    EXPECT_GT(std::stoi(match[1]), 800);
  }
  EXPECT_EQ(reports[1].message, "source: c:12");
  EXPECT_EQ(reports[3].message.rfind("stack:\n", 0), 0u);
  EXPECT_GT(reports[3].message.size(), 7u) << "the trace follows";
  for (const LogCapture::Record& record : reports) {
    EXPECT_EQ(record.severity, boost::log::trivial::warning);
  }
}

TEST(DynamicExecutor, FaultyTasksAreLoggedAndTheThreadGoesOn) {
  LogCapture capture;
  auto pool = NewFixedSizeExecutor(1);
  ASSERT_EQ(pool->Start(), 0);
  ASSERT_TRUE(pool->DoExecute("x/throws.cc", 3, [] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool->DoExecute("x/throws.cc", 4, [] { throw 42; }));
  ASSERT_TRUE(pool->DoExecute("x/empty.cc", 5, std::function<void()>()));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool->DoExecute(__FILE__, __LINE__, [&ran] { ran = true; }));
  pool->Join();
  EXPECT_TRUE(ran);
  std::vector<std::string> errors;
  for (const LogCapture::Record& record : capture.Records()) {
    if (record.severity == boost::log::trivial::error) errors.push_back(record.message);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"task from throws.cc:3 threw: boom",
                                              "task from throws.cc:4 threw an unknown exception",
                                              "empty task from empty.cc:5 skipped"}));
}

}  // namespace
}  // namespace plimb::tesk::common
