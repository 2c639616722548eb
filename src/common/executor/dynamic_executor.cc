#include "common/executor/dynamic_executor.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include <boost/system/error_code.hpp>
#include <boost/thread/exceptions.hpp>
#include <fmt/format.h>

#include "common/executor/guarded_call.h"
#include "common/executor/thread_name.h"
#include "common/perf_clock/perf_clock.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common {

namespace {

constexpr size_t kQueueNodes = 1024;
constexpr size_t kSpareExitNodes = 128;
constexpr uint32_t kMaxThreads = 64;
// The manager wakes at least this often to join ended spares and see a stop.
constexpr boost::chrono::seconds kManagerTick{1};

// How long a draining thread keeps looking at an empty queue, yielding the
// processor between looks, before it goes to sleep. While submissions keep
// coming the thread stays counted as draining, so submitters need not wake
// anyone (a system call each, and contention on the sleepers' locks).
constexpr int64_t kDrainSpinNs = 50'000;

// The pool whose thread this is (consumer, manager or spare), or null.
thread_local const DynamicExecutor* t_own_pool = nullptr;

// For the idle spin: a clock whose origin never moves.
int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::atomic<uint32_t> DynamicExecutor::s_index_{0};

void NormalizeDynamicExecutorOptions(DynamicExecutorOptions* options) {
  NormalizeDynamicExecutorOptions(options, boost::thread::hardware_concurrency());
}

// The parameter's name is the expression text of the failed check.
void NormalizeDynamicExecutorOptions(DynamicExecutorOptions* _options,
                                     uint32_t hardware_threads) {
  TESK_CHECK(_options);
  DynamicExecutorOptions& options = *_options;
  const uint32_t cap = std::min(hardware_threads, kMaxThreads);
  if (options.min_threads == 0 || options.min_threads > cap) options.min_threads = 2;
  if (options.max_threads == 0 || options.max_threads > cap) options.max_threads = cap;
  if (options.max_threads < options.min_threads) options.max_threads = options.min_threads;
}

DynamicExecutorOptions DefaultDynamicExecutorOptions() {
  return MinMaxDynamicExecutorOptions(0, 0);
}

DynamicExecutorOptions FixedSizeExecutorOptions(uint32_t n) {
  return MinMaxDynamicExecutorOptions(n, n);
}

DynamicExecutorOptions MinMaxDynamicExecutorOptions(uint32_t min, uint32_t max) {
  DynamicExecutorOptions options{min, max};
  NormalizeDynamicExecutorOptions(&options);
  return options;
}

std::unique_ptr<DynamicExecutor> NewDefaultExecutor() {
  return std::make_unique<DynamicExecutor>(DefaultDynamicExecutorOptions());
}

std::unique_ptr<DynamicExecutor> NewFixedSizeExecutor(uint32_t n) {
  return std::make_unique<DynamicExecutor>(FixedSizeExecutorOptions(n));
}

std::unique_ptr<DynamicExecutor> NewDynamicExecutor(uint32_t min, uint32_t max) {
  return std::make_unique<DynamicExecutor>(MinMaxDynamicExecutorOptions(min, max));
}

DynamicExecutor::DynamicExecutor(const DynamicExecutorOptions& options,
                                 std::chrono::milliseconds spare_idle_timeout)
    : options_([&options] {
        DynamicExecutorOptions normalised = options;
        NormalizeDynamicExecutorOptions(&normalised);
        return normalised;
      }()),
      spare_idle_timeout_(spare_idle_timeout),
      task_queue_(kQueueNodes),
      task_pool_(kQueueNodes),
      spare_exit_queue_(kSpareExitNodes) {}

DynamicExecutor::~DynamicExecutor() { Join(); }

int DynamicExecutor::Start() {
  if (!threads_.empty()) return 0;
  TESK_CHECK(consumer_count_.load(std::memory_order_relaxed) == 0);
  stopped_.store(false);
  try {
    if (options_.min_threads < options_.max_threads) {
      StartThread(&DynamicExecutor::ManageRoutine);
    }
    while (threads_.size() < options_.min_threads) {
      StartThread(&DynamicExecutor::ConsumeRoutine);
    }
  } catch (const std::exception& e) {
    TESK_LOG(common_logger, error) << "failed to start pool threads: " << e.what();
    Join();
    return -1;
  }
  return 0;
}

void DynamicExecutor::StartThread(void (DynamicExecutor::*routine)(int)) {
  // Counted before the thread runs: the bound on spares holds while it
  // starts, and a task queued before its first look needs no spare.
  const int n = consumer_count_.fetch_add(1) + 1;
  idle_count_.fetch_add(1);
  try {
    threads_.emplace_back(routine, this, n);
  } catch (...) {
    idle_count_.fetch_sub(1);
    consumer_count_.fetch_sub(1);
    throw;
  }
}

void DynamicExecutor::Stop() {
  {
    std::lock_guard<SharedSpinLock> guard(lock_);
    stopped_.store(true);
  }
  cond_.notify_all();  // after every thread that saw stopped_ clear has registered its wait
}

void DynamicExecutor::Join() {
  Stop();
  // A pool thread cannot wait for itself. Refused before any join: a spare
  // would otherwise wait for the manager, which waits for its spares.
  if (t_own_pool == this) {
    throw boost::thread_resource_error(
        static_cast<int>(boost::system::errc::resource_deadlock_would_occur),
        "pool joined from its own thread");
  }
  for (boost::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  // The spares saw the stop too. One that runs a task may start another
  // until it sees the stop, hence the loop.
  for (;;) {
    std::map<uint64_t, boost::thread> spares;
    {
      std::lock_guard<std::mutex> lock(spares_mu_);
      spares.swap(spares_);
    }
    if (spares.empty()) break;
    for (auto& [serial, thread] : spares) {
      if (thread.joinable()) thread.join();
    }
  }
  // Every spare has been joined: their serials are stale.
  uint64_t serial = 0;
  while (spare_exit_queue_.pop(serial)) {
  }
  consumer_count_.store(0);
  spare_count_.store(0);
  idle_count_.store(0);
  // Every thread ran what was queued before it ended; a task can be left
  // only when Start failed before any thread ran. Released unrun.
  DeleteTasks(&task_queue_);
  pending_count_.store(0);
  DeleteTasks(&task_pool_);
}

bool DynamicExecutor::DoExecute(const std::string_view& source, int line,
                                std::function<void()>&& task) {
  if (stopped_.load()) return false;
  // Announce the push before the second look at stopped_: the exiting
  // threads wait for announced pushes, so an accepted task always runs.
  submitting_.fetch_add(1);
  struct Announced {
    std::atomic<uint32_t>& count;
    ~Announced() { count.fetch_sub(1); }
  } announced{submitting_};
  if (stopped_.load()) return false;

  Task* t = GetTask();
  t->func = std::move(task);
  t->source = source;
  t->line = line;
  if (source.empty()) t->stacktrace = std::make_unique<boost::stacktrace::stacktrace>();
  try {
    ProduceOne(t);
  } catch (...) {
    PutTask(t);
    throw;
  }
  return true;
}

DynamicExecutor::Task* DynamicExecutor::GetTask() {
  Task* task = nullptr;
  if (task_pool_.pop(task)) return task;
  return new Task;
}

void DynamicExecutor::PutTask(Task* task) {
  task->func = nullptr;
  task->stacktrace.reset();
  if (!task_pool_.push(task)) delete task;
}

void DynamicExecutor::ProduceOne(Task* task) {
  pending_count_.fetch_add(1);
  if (!task_queue_.push(task)) {
    pending_count_.fetch_sub(1);
    throw std::bad_alloc();
  }
  // A looking thread reaches the task, or, if it takes another one first and
  // was the last looking, finds a thread for this one.
  if (looking_count_.load() == 0) WakeOrAddThread();
}

void DynamicExecutor::WakeOrAddThread() {
  if (sleeping_count_.load() == 0) {
    // Every thread runs a task: a task queued behind them could wait for as
    // long as they run, for ever when one of them waits for it.
    if (idle_count_.load() == 0) AddSpare();
    // Otherwise an idle thread that neither looks nor sleeps is starting, or
    // on its way between a task, the queue and its sleep: it looks at the
    // queue before it sleeps.
    return;
  }
  // Taking lock_ exclusively waits out every thread between its look at the
  // queue and the registration of its wait, so the notify that follows
  // cannot be lost; holding lock_ across it is not needed.
  lock_.lock();
  lock_.unlock();
  cond_.notify_one();
}

DynamicExecutor::Task* DynamicExecutor::TakeTask() {
  Task* task = nullptr;
  if (!task_queue_.pop(task)) return nullptr;
  pending_count_.fetch_sub(1);
  return task;
}

void DynamicExecutor::RunTask(Task* task) {
  const uint64_t start_ns = PerfClock::FioNow();
  GuardedCall(task->func, task->source, task->line);
  const uint64_t end_ns = PerfClock::FioNow();
  // Signed and clamped: the clock changes its origin once, when it is
  // calibrated, and a task that spans that moment must not report a wrapped
  // cost.
  const int64_t cost_ms = std::max<int64_t>(
      0, static_cast<int64_t>(end_ns / 1'000'000) - static_cast<int64_t>(start_ns / 1'000'000));
  if (cost_ms > kSlowTaskMs) ReportSlowTask(cost_ms, *task);
  PutTask(task);
}

void DynamicExecutor::ReportSlowTask(int64_t cost_ms, const Task& task) const {
  TESK_LOG(common_logger, warning) << "task cost " << cost_ms << "ms!";
  if (!task.source.empty()) {
    TESK_LOG(common_logger, warning) << "source: " << SourceBaseName(task.source) << ":"
                                     << task.line;
  } else if (task.stacktrace) {
    TESK_LOG(common_logger, warning) << "stack:\n" << *task.stacktrace;
  }
}

void DynamicExecutor::Drain() {
  looking_count_.fetch_add(1);
  int64_t idle_since = -1;
  for (;;) {
    if (Task* task = TakeTask()) {
      // This thread may now block for long inside the task: the last one
      // looking hands what is still queued to another thread. Busy before it
      // stops looking, so a submitter that sees no thread looking sees it
      // busy.
      idle_count_.fetch_sub(1);
      if (looking_count_.fetch_sub(1) == 1 && pending_count_.load() != 0) WakeOrAddThread();
      RunTask(task);
      idle_count_.fetch_add(1);
      looking_count_.fetch_add(1);
      idle_since = -1;
      continue;
    }
    const int64_t now = SteadyNowNs();
    if (idle_since < 0) {
      idle_since = now;
    } else if (now - idle_since > kDrainSpinNs) {
      break;
    }
    std::this_thread::yield();
  }
  // The caller's next look (before sleeping, or after a stop) finds any task
  // queued by a submitter that still saw this thread looking.
  looking_count_.fetch_sub(1);
}

void DynamicExecutor::DrainAfterStop() {
  for (;;) {
    while (Task* task = TakeTask()) RunTask(task);
    // A submitter's push and count come before its announcement ends.
    if (submitting_.load() == 0 && pending_count_.load() == 0) return;
    std::this_thread::yield();
  }
}

bool DynamicExecutor::NothingToDo() const {
  return pending_count_.load() == 0 && !stopped_.load();
}

template <typename Idle>
void DynamicExecutor::Sleep(const Clock::time_point* deadline, Idle idle) {
  SharedLock<SharedSpinLock> guard(lock_);
  // Counted before the look at the queue: a submitter that does not see the
  // count queued its task before that look.
  sleeping_count_.fetch_add(1);
  struct Uncount {
    std::atomic<uint32_t>& count;
    ~Uncount() { count.fetch_sub(1); }
  } uncount{sleeping_count_};
  while (idle()) {
    if (deadline == nullptr) {
      cond_.wait(guard);
    } else if (cond_.wait_until(guard, *deadline) == boost::cv_status::timeout) {
      return;
    }
  }
}

void DynamicExecutor::ConsumeRoutine(int n) {
  t_own_pool = this;
  const std::string name = fmt::format("exec-{}:{}", n, s_index_.fetch_add(1) + 1);
  SetCurrentThreadName(name);
  TESK_LOG(common_logger, info) << name << " start";
  for (;;) {
    Sleep(nullptr, [this] { return NothingToDo(); });
    Drain();
    if (stopped_.load()) break;
  }
  DrainAfterStop();
  idle_count_.fetch_sub(1);
  consumer_count_.fetch_sub(1);
}

void DynamicExecutor::ManageRoutine(int /*n*/) {
  t_own_pool = this;
  const std::string name = fmt::format("exec-mgr:{}", s_index_.fetch_add(1) + 1);
  SetCurrentThreadName(name);
  TESK_LOG(common_logger, info) << name << " start";
  for (;;) {
    const Clock::time_point deadline = Clock::now() + kManagerTick;
    Sleep(&deadline, [this] { return spare_exit_queue_.empty() && NothingToDo(); });
    Drain();
    ReapSpares();
    if (stopped_.load()) break;
  }
  DrainAfterStop();
  idle_count_.fetch_sub(1);
  consumer_count_.fetch_sub(1);
  // Join joins the spares that are left.
}

void DynamicExecutor::AddSpare() {
  const auto full = [this] {
    return stopped_.load() ||
           consumer_count_.load() + spare_count_.load() >= static_cast<int>(options_.max_threads);
  };
  if (full()) return;  // no lock taken: a fixed-size pool always ends here
  ReapSpares();        // the manager may be busy inside a task for long
  std::lock_guard<std::mutex> lock(spares_mu_);
  if (full()) return;
  // Counted before the thread runs, so the bound holds while it starts.
  const int n = spare_count_.fetch_add(1) + 1;
  idle_count_.fetch_add(1);
  const uint64_t serial = ++last_spare_serial_;
  try {
    spares_.emplace(serial, boost::thread(&DynamicExecutor::SpareRoutine, this, n, serial));
  } catch (const std::exception& e) {
    idle_count_.fetch_sub(1);
    spare_count_.fetch_sub(1);
    TESK_LOG(common_logger, error) << "failed to start a spare thread: " << e.what();
  }
}

bool DynamicExecutor::Retire() {
  // Under spares_mu_, so that no spare starts in the slot between the
  // uncount and a recount. Uncounted before the look at pending_count_: a
  // submitter that still counted this thread queued its task before the look
  // and is answered by the recount; one that did not count it starts a spare
  // (the unlocked check in AddSpare sees the slot free, as spare_count_ falls
  // first).
  std::lock_guard<std::mutex> lock(spares_mu_);
  spare_count_.fetch_sub(1);
  idle_count_.fetch_sub(1);
  if (pending_count_.load() == 0) return true;
  spare_count_.fetch_add(1);
  idle_count_.fetch_add(1);
  return false;
}

void DynamicExecutor::ReapSpares() {
  uint64_t serial = 0;
  while (spare_exit_queue_.pop(serial)) {
    boost::thread ended;
    {
      std::lock_guard<std::mutex> lock(spares_mu_);
      auto it = spares_.find(serial);
      if (it == spares_.end()) continue;
      ended = std::move(it->second);
      spares_.erase(it);
    }
    if (ended.joinable()) ended.join();  // it has pushed its serial: it is ending
  }
}

void DynamicExecutor::SpareRoutine(int n, uint64_t serial) {
  t_own_pool = this;
  const std::string name = fmt::format("exec-spare{}:{}", n, s_index_.fetch_add(1) + 1);
  SetCurrentThreadName(name);
  TESK_LOG(common_logger, info) << name << " start";
  for (;;) {
    const Clock::time_point deadline =
        Clock::now() + boost::chrono::milliseconds(spare_idle_timeout_.count());
    Sleep(&deadline, [this] { return NothingToDo(); });
    // Idle until the deadline: retire, unless a task came meanwhile.
    if (NothingToDo() && Retire()) break;
    Drain();
    if (stopped_.load()) {
      DrainAfterStop();
      spare_count_.fetch_sub(1);
      idle_count_.fetch_sub(1);
      break;
    }
  }
  // A failed push leaves this thread to be joined by Join.
  (void)spare_exit_queue_.push(serial);
}

void DynamicExecutor::DeleteTasks(Queue* queue) {
  Task* task = nullptr;
  while (queue->pop(task)) delete task;
}

}  // namespace plimb::tesk::common
