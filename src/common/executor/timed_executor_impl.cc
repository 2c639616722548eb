#include "common/executor/timed_executor_impl.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/executor/guarded_call.h"
#include "common/executor/thread_name.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common {

namespace {

// Room for due tasks collected in one pass; the batch keeps its capacity.
constexpr size_t kBatchCapacity = 16;
// Longest single wait, so that far time points never reach the platform.
constexpr boost::chrono::hours kMaxWait{24};

}  // namespace

std::atomic<int> TimedExecutorImpl::s_index_{0};

std::unique_ptr<TimedExecutorImpl> NewTimer(Executor* executor) {
  return std::make_unique<TimedExecutorImpl>(executor);
}

std::unique_ptr<TimedExecutorImpl> NewTimer() {
  return std::make_unique<TimedExecutorImpl>(nullptr);
}

TimedExecutorImpl::TimedExecutorImpl(Executor* executor) : executor_(executor) {}

TimedExecutorImpl::~TimedExecutorImpl() {
  // A task due now is as unwanted as one due later once the owner goes (a
  // backlog of due tasks would otherwise keep the destructor waiting for all
  // of them): the thread finishes the task it runs and drops the rest.
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    dropping_.store(true);
  }
  Join();
}

int TimedExecutorImpl::Start() {
  if (thread_.joinable()) return 0;
  thread_ = boost::thread(&TimedExecutorImpl::Routine, this);
  return 0;
}

void TimedExecutorImpl::Stop() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  stopped_.store(true);
  cond_.notify_all();
}

void TimedExecutorImpl::Join() {
  Stop();
  if (thread_.joinable()) thread_.join();
  TaskMap discarded;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    stopped_.store(false);
    discarded.swap(timed_tasks_);
    task_time_points_.clear();
  }
  // `discarded` goes here, outside mutex_: a callable's destructor may call
  // back into the timer.
}

bool TimedExecutorImpl::Cancel(uint64_t id) {
  TaskMap::node_type cancelled;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    auto it = task_time_points_.find(id);
    if (it == task_time_points_.end()) return false;
    cancelled = timed_tasks_.extract(it->second);
    task_time_points_.erase(it);
  }
  return true;  // `cancelled` goes outside mutex_, as in Join
}

uint64_t TimedExecutorImpl::DoExecuteAt(const std::string_view& source, int line,
                                        std::chrono::steady_clock::time_point due,
                                        std::function<void()>&& task) {
  // Both steady clocks read CLOCK_MONOTONIC, so the count carries over as
  // it is. Measuring an offset between them would add a few nanoseconds of
  // noise per call and reorder tasks given equal time points.
  const Clock::time_point boost_due{boost::chrono::nanoseconds(
      std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count())};
  return DoExecuteAt(source, line, boost_due, std::move(task));
}

uint64_t TimedExecutorImpl::DoExecuteAt(const std::string_view& source, int line,
                                        Clock::time_point due, std::function<void()>&& task) {
  boost::lock_guard<boost::mutex> lock(mutex_);
  if (stopped_.load()) return 0;
  const uint64_t id = ++last_id_;
  auto it = timed_tasks_.emplace(due, Task{id, std::move(task), source, line});
  task_time_points_.emplace(id, it);
  if (it == timed_tasks_.begin()) cond_.notify_one();
  return id;
}

void TimedExecutorImpl::GetTimesupCalls(std::vector<Task>* due) {
  boost::unique_lock<boost::mutex> lock(mutex_);
  if (!timed_tasks_.empty()) {
    const Clock::time_point first = timed_tasks_.begin()->first;
    for (;;) {
      if (stopped_.load() || timed_tasks_.empty() || timed_tasks_.begin()->first != first) break;
      const Clock::time_point now = Clock::now();
      if (first <= now) break;
      // `first - now` cannot overflow: first > now >= 0.
      cond_.wait_until(lock, first - now > kMaxWait ? now + kMaxWait : first);
    }
  } else {
    while (!stopped_.load() && timed_tasks_.empty()) cond_.wait(lock);
  }
  const Clock::time_point now = Clock::now();
  auto it = timed_tasks_.begin();
  while (it != timed_tasks_.end() && it->first <= now) {
    task_time_points_.erase(it->second.id);
    due->push_back(std::move(it->second));
    it = timed_tasks_.erase(it);
  }
}

void TimedExecutorImpl::Run(Task* task) {
  if (executor_ == nullptr) {
    GuardedCall(task->func, task->source, task->line);
    return;
  }
  try {
    // A pool that refuses (it is stopped) drops the task.
    (void)executor_->DoExecute(task->source, task->line, std::move(task->func));
  } catch (const std::exception& e) {
    TESK_LOG(common_logger, error) << "failed to hand a due task from "
                                   << SourceBaseName(task->source) << ":" << task->line
                                   << " to its pool: " << e.what();
  }
}

void TimedExecutorImpl::Routine() {
  SetCurrentThreadName(fmt::format("exec-timer:{}", s_index_.fetch_add(1) + 1));
  std::vector<Task> batch;
  batch.reserve(kBatchCapacity);
  for (;;) {
    GetTimesupCalls(&batch);
    if (batch.empty()) {
      if (stopped_.load()) break;
      continue;
    }
    for (Task& task : batch) {
      if (dropping_.load()) break;
      Run(&task);
    }
    batch.clear();  // dropped tasks are destroyed unrun
  }
}

}  // namespace plimb::tesk::common
