#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/lockfree/queue.hpp>
#include <boost/stacktrace.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/thread.hpp>

#include "common/executor/executor.h"
#include "common/shared_spin_lock.h"

namespace plimb::tesk::common {

// Thread counts of a DynamicExecutor. Normalised (see
// NormalizeDynamicExecutorOptions) both lie in 1..64 and min_threads <=
// max_threads; equal counts make a fixed-size pool, different ones a dynamic
// pool.
struct DynamicExecutorOptions {
  uint32_t min_threads = 0;
  uint32_t max_threads = 0;
};

// Normalises `options` in place against cap = the machine's hardware threads,
// at most 64: a min_threads of 0 or above cap becomes 2, a max_threads of 0
// or above cap becomes cap, and a max_threads below min_threads is raised to
// it.
// REQUIRES: options != nullptr (a failed check otherwise).
void NormalizeDynamicExecutorOptions(DynamicExecutorOptions* options);
// As above, with `hardware_threads` in place of what the machine reports.
void NormalizeDynamicExecutorOptions(DynamicExecutorOptions* options,
                                     uint32_t hardware_threads);

// Normalised options: {2, cap} (or {2, 2}), {n, n} and {min, max}.
DynamicExecutorOptions DefaultDynamicExecutorOptions();
DynamicExecutorOptions FixedSizeExecutorOptions(uint32_t n);
DynamicExecutorOptions MinMaxDynamicExecutorOptions(uint32_t min, uint32_t max);

class DynamicExecutor;

// New pools from the options of the same name; not started: call Start.
std::unique_ptr<DynamicExecutor> NewDefaultExecutor();
std::unique_ptr<DynamicExecutor> NewFixedSizeExecutor(uint32_t n);
std::unique_ptr<DynamicExecutor> NewDynamicExecutor(uint32_t min, uint32_t max);

// A DynamicExecutor is a thread pool.
//
// A fixed-size pool runs min_threads consumer threads ("exec-{n}:{i}"). A
// dynamic pool runs a manager thread ("exec-mgr:{i}"), which consumes tasks
// too and joins the spares that ended, and min_threads - 1 consumers; a task
// queued while every thread runs a task gets a spare thread
// ("exec-spare{n}:{i}"), up to max_threads in all, and a spare that finds no
// task for the spare idle timeout (60 s) ends. n counts the pool's consumers
// (or spares) from 1, i counts every pool thread of the process from 1.
//
// Tasks pass through lock-free queues; the task records are recycled. A
// thread that finds the queue empty keeps looking for 50 us, yielding the
// processor, then sleeps on a condition variable. An accepted task never
// waits while a pool thread sleeps, nor, below max_threads, while every
// thread is inside a task (a task may block, or wait for a later one): a
// submitter finds a thread when no thread is looking at the queue, and the
// last looking thread to take a task finds one when more are queued; to
// find a thread is to wake a sleeper, or, when every thread is inside a
// task, to start a spare (so a submitter may start a thread). A thread that
// is starting, or passing between a task, the queue and its sleep, looks at
// the queue before it sleeps: a task queued meanwhile starts no spare. A
// spare whose idle timeout ends as a task comes stays for it. A task that
// runs longer than 800 ms is reported at warning on common_logger with its
// source position, or with the stack captured at submission when the source
// is empty. A task that throws, or is empty, is logged at error and the
// thread goes on.
//
// States: created (DoExecute refuses) -> Start -> running (accepts) -> Stop
// -> stopping (refuses; the threads run every task already accepted, then
// end) -> Join -> joined (refuses, threads gone) -> Start runs new threads.
//
// Threads: DoExecute and Stop from any thread, tasks included. Start, Join
// and destruction from one owning thread that is not a pool thread.
// The pool threads use `this`: Join (run by the destructor) ends them first.
class DynamicExecutor final : public Executor {
 public:
  static constexpr std::chrono::milliseconds kSpareIdleTimeout{60'000};
  // Tasks that take longer than this are reported.
  static constexpr int64_t kSlowTaskMs = 800;

  // `options` are normalised here. `spare_idle_timeout` is how long a spare
  // thread waits for work before it ends (tests shorten it).
  explicit DynamicExecutor(const DynamicExecutorOptions& options,
                           std::chrono::milliseconds spare_idle_timeout = kSpareIdleTimeout);
  ~DynamicExecutor() override;

  DynamicExecutor(const DynamicExecutor&) = delete;
  DynamicExecutor& operator=(const DynamicExecutor&) = delete;

  // Starts the threads and returns 0; returns 0 at once when they already
  // run (also while stopping). When a thread cannot be created, the threads
  // already started are stopped and joined, the failure is logged and -1 is
  // returned.
  int Start() override;
  void Stop() override;
  // Runs Stop, then waits for the threads, which first run every task that
  // DoExecute accepted. Called from one of the pool's own threads (from a
  // task), it stops the pool and raises boost::thread_resource_error
  // (resource_deadlock_would_occur) without waiting.
  void Join() override;
  // Returns false when the pool is not running (created, stopping or joined).
  // An empty `source` makes the pool capture the caller's stack for the
  // slow-task report, a stack walk per call: busy submitters pass a literal.
  // Raises std::bad_alloc when memory runs out (the task is then dropped).
  bool DoExecute(const std::string_view& source, int line,
                 std::function<void()>&& task) override;

  const DynamicExecutorOptions& options() const { return options_; }

 private:
  // One submitted task; recycled through task_pool_.
  struct Task {
    std::function<void()> func;
    std::string_view source;  // not owned: the submitter's literal
    int line = 0;
    std::unique_ptr<boost::stacktrace::stacktrace> stacktrace;  // when source is empty
  };
  using Clock = boost::chrono::steady_clock;
  using Queue = boost::lockfree::queue<Task*>;

  Task* GetTask();
  void PutTask(Task* task);
  void ProduceOne(Task* task);
  // Pops a queued task, or returns null.
  Task* TakeTask();
  // Runs `task`, reports it when slow and recycles it.
  void RunTask(Task* task);
  // Wakes one sleeping pool thread, or, when none sleeps and every thread is
  // inside a task, starts a spare if the pool has room.
  void WakeOrAddThread();
  void ReportSlowTask(int64_t cost_ms, const Task& task) const;
  // Runs queued tasks until the queue stays empty for a short spin.
  void Drain();
  // Runs queued tasks until the queue is empty and, once stopped_ is set, no
  // submitter that saw the pool running is still about to queue a task.
  void DrainAfterStop();
  // Sleeps on cond_ while `idle()` holds, up to `deadline` when one is given;
  // counted in sleeping_count_ meanwhile.
  template <typename Idle>
  void Sleep(const Clock::time_point* deadline, Idle idle);
  bool NothingToDo() const;
  void StartThread(void (DynamicExecutor::*routine)(int));
  void ConsumeRoutine(int n);
  void ManageRoutine(int n);
  void SpareRoutine(int n, uint64_t serial);
  // Starts a spare unless the pool is stopped or has max_threads. Any thread.
  void AddSpare();
  // Uncounts the calling spare and returns true, unless a task is pending:
  // then the spare stays counted and false is returned. Spare threads.
  bool Retire();
  // Joins the spares that have ended. Any thread.
  void ReapSpares();
  void DeleteTasks(Queue* queue);

  const DynamicExecutorOptions options_;
  const std::chrono::milliseconds spare_idle_timeout_;

  Queue task_queue_;  // accepted tasks, not yet taken
  Queue task_pool_;   // idle Task records for reuse
  // Set while the pool refuses work: before Start, from Stop until Start.
  std::atomic<bool> stopped_{true};
  // Submitters between their check of stopped_ and the end of their push.
  std::atomic<uint32_t> submitting_{0};
  // Orders sleeping against waking: pool threads hold it shared from their
  // look at the queue until the wait has released it; a waker takes it
  // exclusively around its notify. Lock order: lock_, then cond_'s own mutex.
  SharedSpinLock lock_;
  boost::condition_variable_any cond_;
  std::vector<boost::thread> threads_;  // manager and consumers; owner thread only
  // The wake-up rule (sequentially consistent, so that of a submitter and a
  // pool thread that each change one count and then read the other, at least
  // one sees the other's change):
  //  - a submitter raises pending_count_, pushes, then, when looking_count_
  //    is 0, wakes a sleeper, or starts a spare when none sleeps and
  //    idle_count_ is 0;
  //  - a thread that takes a task lowers idle_count_, then looking_count_,
  //    before it runs the task and, when it was the last one looking and
  //    tasks are pending, does the same; after the task it raises
  //    idle_count_, then looking_count_;
  //  - a thread that stops looking, or goes to sleep, reads pending_count_
  //    after lowering looking_count_ (raising sleeping_count_); a spare that
  //    retires reads it after lowering spare_count_ and idle_count_.
  // Tasks queued or being queued, not yet taken: raised before a push,
  // lowered after a pop.
  std::atomic<uint32_t> pending_count_{0};
  std::atomic<uint32_t> looking_count_{0};   // threads looking at the queue, not inside a task
  std::atomic<uint32_t> sleeping_count_{0};  // threads in (or about to enter) the wait on cond_
  // Counted threads not inside a task: starting, looking, sleeping or on
  // their way between these. Raised before a thread is created.
  std::atomic<uint32_t> idle_count_{0};
  std::atomic<int> consumer_count_{0};      // consumers, manager included
  std::atomic<int> spare_count_{0};
  boost::lockfree::queue<uint64_t> spare_exit_queue_;  // serials of ended spares
  // Guards spares_ and last_spare_serial_; no other lock of the pool is taken
  // under it.
  std::mutex spares_mu_;
  std::map<uint64_t, boost::thread> spares_;  // spare threads by serial, until joined
  uint64_t last_spare_serial_ = 0;             // serials are never reused

  // Numbers the names of every pool thread of the process, from 1.
  static std::atomic<uint32_t> s_index_;
};

}  // namespace plimb::tesk::common
