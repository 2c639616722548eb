// WorkerPool: the transport's threads for user code. Done closures of
// asynchronous calls, server handlers and stream handler batches run here,
// never on an I/O thread (but the library's own completions that never
// block, see Controller::set_done_runs_inline, and the server handler of the
// last request of a read, see server.h).
//
// An idle worker looks for work up to 50 us before it sleeps (at most two
// look at once; how long, and when not at all, see common/spin_wait.h): a
// hand-over to a worker then usually costs no wake-up. New work wakes a
// sleeper unless a spinner checked the queue within the last 10 us: a
// spinner that lost its processor stops beating, and the work then wakes a
// sleeper instead of waiting for it; on a machine where spinners lose their
// processors nobody spins, and every task wakes a sleeper.
//
// Thread-safe: any thread may Submit. The pool lives as long as the process
// (owned by the Runtime, never destroyed).
//
// Why not the runtime's DynamicExecutor: an I/O thread hands a whole read's
// tasks over under one lock with at most one wake-up (Batch), and idle
// workers spin briefly before they sleep, so a busy connection's hand-offs
// cost no futex wake-ups; DynamicExecutor has neither. Its threads are fixed
// (at least 8) and never stop, so channels and streams still work from
// static destructors at exit; DynamicExecutor's Start/Stop/Join life and the
// manager that grows and shrinks it would buy nothing here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace plimb::tesk::rpc {

class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; some worker runs it soon, in submission order among the
  // queued tasks. A task must not throw.
  void Submit(std::function<void()> task);

  // While one is alive on a thread, the tasks that thread submits to `pool`
  // are held and queued together when it ends: one lock and at most one
  // wake-up for a whole read round instead of one per task. Order is kept.
  // A Batch made while another is alive on the thread does nothing (the
  // outer one holds everything). REQUIRES: the thread never waits for a task
  // it holds.
  class Batch {
   public:
    explicit Batch(WorkerPool& pool);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    friend class WorkerPool;
    WorkerPool& pool_;
    const bool active_;  // the thread's outermost Batch
    std::vector<std::function<void()>> held_;
  };

 private:
  // Queues tasks[0..n) in order under one lock and wakes a worker if none
  // is looking for work.
  void Enqueue(std::function<void()>* tasks, size_t n);
  void Run();
  // Looks for work a short while without the lock. True when tasks_ holds
  // some afterwards. REQUIRES: lock holds mu_ (it is held again on return).
  bool SpinForWork(std::unique_lock<std::mutex>& lock);
  // True when a spinner is looking for work now: one spins and it checked
  // the queue within the last few microseconds (a spinner that lost its
  // processor stops beating, and new work then wakes a sleeper instead of
  // waiting for it). REQUIRES: mu_ held.
  bool SpinnerAwake() const;

  std::mutex mu_;               // guards tasks_, idle_ and spinning_
  std::condition_variable cv_;  // signalled when tasks_ grows and no spinner is awake
  std::deque<std::function<void()>> tasks_;
  std::atomic<size_t> pending_{0};  // tasks_.size(), for spinners without the lock
  int idle_ = 0;      // workers waiting on cv_
  int spinning_ = 0;  // workers looking for work without the lock
  // When a spinner last checked the queue (steady clock, ns); written by
  // spinners without the lock.
  std::atomic<int64_t> spin_beat_ns_{0};
  std::vector<std::thread> threads_;
};

}  // namespace plimb::tesk::rpc
