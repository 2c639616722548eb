// The native back end's task queue: order, bounds, and what unrun tasks
// release.
#include "common/coordinator/tesk_client/task_queue.h"

#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace plimb::tesk::common::coordinator::teskclient {
namespace {

// Push takes the task out of the pointer only when it accepts it. After a refusal the local
// pointer still owns the task and destroys it on return.
bool PushFn(TaskQueue* queue, std::function<void()> fn) {
  auto task = std::make_unique<Task>(std::move(fn));
  return queue->Push(&task);
}

TEST(TaskQueueTest, RunsTasksInPushOrderUpToTheLimit) {
  TaskQueue queue;
  std::vector<int> ran;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(PushFn(&queue, [&ran, i] { ran.push_back(i); }));

  // A zero or negative limit runs nothing and leaves all five tasks queued.
  EXPECT_EQ(queue.RunTasks(0), 0);
  EXPECT_EQ(queue.RunTasks(-5), 0);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(queue.RunTasks(3), 3);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  // Two of the five tasks are left after the first three, so a limit of 10 returns 2 without
  // waiting for more.
  EXPECT_EQ(queue.RunTasks(10), 2);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(queue.RunTasks(10), 0);
}

TEST(TaskQueueTest, HoldsTenThousandTwoHundredFortyTasks) {
  TaskQueue queue;
  for (size_t i = 0; i < TaskQueue::kCapacity; ++i) {
    ASSERT_TRUE(PushFn(&queue, [] {})) << i;
  }
  // Pushed directly, because PushFn would destroy a refused task and hide who owns it.
  auto extra = std::make_unique<Task>([] {});
  EXPECT_FALSE(queue.Push(&extra));
  EXPECT_NE(extra, nullptr);  // still the caller's, to retry or drop
  EXPECT_EQ(queue.RunTasks(1), 1);
  EXPECT_TRUE(queue.Push(&extra));
  EXPECT_EQ(extra, nullptr);
}

TEST(TaskQueueTest, UnrunTasksReleaseWhatTheyCaptureWhenCleared) {
  auto owned = std::make_shared<int>(0);
  bool ran = false;
  {
    TaskQueue queue;
    ASSERT_TRUE(PushFn(&queue, [owned, &ran] { ran = true; }));
    ASSERT_TRUE(PushFn(&queue, [owned, &ran] { ran = true; }));
    // One reference is held here and one by each of the two queued closures.
    EXPECT_EQ(owned.use_count(), 3);
    EXPECT_EQ(queue.Clear(), 1u + 1u);
    EXPECT_EQ(owned.use_count(), 1);
    // This task is left for the queue's destructor, which must release the capture just as Clear
    // does.
    ASSERT_TRUE(PushFn(&queue, [owned, &ran] { ran = true; }));
  }  // destroyed with a task in it
  EXPECT_EQ(owned.use_count(), 1);
  EXPECT_FALSE(ran);
}

TEST(TaskQueueTest, AnEmptyTaskThrowsAndIsDestroyed) {
  TaskQueue queue;
  ASSERT_TRUE(PushFn(&queue, nullptr));
  EXPECT_THROW(queue.RunTasks(1), std::bad_function_call);
  // The task that threw has already left the queue, so a second run finds nothing and does not
  // throw again.
  EXPECT_EQ(queue.RunTasks(1), 0);
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::teskclient
