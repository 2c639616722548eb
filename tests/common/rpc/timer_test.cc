// The transport's timer: due-time order, cancellation, and a cancel of the
// task the timer thread is waiting for.
#include "common/rpc/timer.h"

#include "common/rpc/runtime.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace plimb::tesk::rpc {
namespace {

TEST(Timer, RunsInDueOrderAndSkipsCancelledTasks) {
  Timer& timer = Runtime::Get().timer();  // timers live as long as the process
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ran;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard<std::mutex> lock(mu);
      ran.push_back(n);
      cv.notify_all();
    };
  };
  const auto now = Timer::Clock::now();
  // The earliest task is the one the timer thread waits for; cancelling it
  // must not disturb that wait.
  const Timer::TaskId first = timer.Schedule(now + std::chrono::milliseconds(30), record(0));
  timer.Schedule(now + std::chrono::milliseconds(60), record(2));
  timer.Schedule(now + std::chrono::milliseconds(40), record(1));
  const Timer::TaskId dropped = timer.Schedule(now + std::chrono::milliseconds(50), record(9));
  EXPECT_TRUE(timer.Cancel(first));
  EXPECT_TRUE(timer.Cancel(dropped));
  EXPECT_FALSE(timer.Cancel(dropped));
  EXPECT_FALSE(timer.Cancel(12345));
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return ran.size() == 2; }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace plimb::tesk::rpc
