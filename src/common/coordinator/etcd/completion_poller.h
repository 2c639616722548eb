// CompletionPoller: decides which thread polls one call window's completion
// queue, so that at most one does at a time and the reply is read, where it
// can be, by the thread that waits for it.
//
// Two kinds of thread poll a window's queue, one at a time, and whichever
// polls runs the callbacks of the events it takes (so callbacks still run one
// at a time, in event order):
//   - the owner's completion thread (the loop): by default;
//   - a caller blocked on a future of the window, when the window lends
//     itself to its waiters (future::WaitDriver) and nobody else polls: it
//     polls until its own result is in. A synchronous caller then reads its
//     own reply, as with a blocking gRPC call, with no hand-over from the
//     completion thread (a wake-up and two context switches per call).
//     Such a caller runs the window's own callbacks only: the continuations
//     they meet are posted (Post) to the loop, which runs them, one at a
//     time and in posting order, on the completion thread, holding the
//     window's lane (common/executor/wait_rule.h). The loop posts those it
//     meets too, and runs them with the turn given up: no thread runs user
//     code while it polls, so a continuation waiting for a result of the
//     window lets the waiting thread (the loop's own, inside the
//     continuation, included) poll. A continuation that waits for a later
//     one runs the ones posted before it, and then it, itself
//     (RunPostedUntil), in order still.
//
// With gRPC's default polling engine every thread blocked in a queue's Next
// takes part in reading the process's connections, so the loop polls only
// while it has to: while operations are outstanding that no caller polls
// for, and for kLinger after its last event (a busy window keeps polling
// between calls instead of parking after each). Otherwise it parks, taking
// no part in the polling.
//
// After a caller has polled, the window stays with it ("affinity"): its next
// start does not wake the loop, since it will most likely wait for that call
// too. Starts by other threads wake the loop. A caller that leaves its turn
// while work of others is outstanding (a caller refused while it polled,
// asleep on its future, or a start by another thread meanwhile) hands it to
// the loop at once (woken), so no refused caller waits for an unrelated
// start; what it started itself stays with it. A parked loop never waits without a bound while work is
// outstanding: it parks without a time limit only while nothing is
// outstanding and no caller has the affinity (then every start wakes it, and
// a caller that leaves, taking the affinity, wakes it to look); otherwise it
// looks every kCheck to kLongestCheck, and takes over work that
// nobody polled at two looks in a row with no event taken between them (its
// starter did not wait for it). So an event that reached the queue is
// handled within kLongestCheck + 2 kCheck (plus scheduling delays) whatever
// the interleaving. The affinity ends once the window has been idle (no
// start, no event, nothing outstanding) for kAffinityIdle, and whenever the
// loop takes over.
//
// Why callers poll at all: a synchronous caller that reads its own reply
// keeps a blocking gRPC call's speed (etcd_kv_bench); with the completion
// thread alone polling, each reply costs a hand-over. Soundness does not
// rest on the callers: every path that leaves work unpolled either wakes the
// loop or is seen at its next look, and callers run no user code.
//
// Threads: OnStart and OnEvent from any thread (OnEvent only by the thread
// that polls); LoopTurn and RunPosted from the owner's one completion
// thread (RunPosted also from the window's destructor, once no loop runs);
// RunPostedUntil from the loop thread inside a posted task; CallerTurn,
// CallerMayPoll, CallerLeave and Post from waiting callers; Shutdown and
// RequestLoop from any thread. One mutex guards everything; no call blocks
// except LoopTurn, and no task runs, nor is destroyed, under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/executor/wait_rule.h"

namespace plimb::tesk::common::coordinator::etcd {

class CompletionPoller {
 public:
  // How the loop thread polls next.
  enum class Turn {
    kNext,    // block in Next: work is outstanding, or the queue is shut down
    kLinger,  // poll until now + kLinger: nothing is outstanding yet
  };

  // How long the loop keeps polling after its last event while nothing is
  // outstanding and no caller polled, before it parks.
  static constexpr std::chrono::milliseconds kLinger{10};
  // How soon a loop parked beside a caller with the affinity looks again at
  // work that nobody polled for at its last look.
  static constexpr std::chrono::milliseconds kCheck{1};
  // The longest time between two looks (while a caller polls, or nothing is
  // outstanding).
  static constexpr std::chrono::milliseconds kLongestCheck{8};
  // Idle time after which the affinity ends and the loop parks until the
  // next start.
  static constexpr std::chrono::milliseconds kAffinityIdle{10};

  // `lane_name` names the lane held while posted tasks run.
  explicit CompletionPoller(const std::string& lane_name = "etcd-cq") : lane_(lane_name) {}
  CompletionPoller(const CompletionPoller&) = delete;
  CompletionPoller& operator=(const CompletionPoller&) = delete;

  // An operation is about to be started on the queue (counted before it
  // exists, so its event never finds the count at zero). Wakes the loop
  // unless some thread polls, or the calling thread has the affinity.
  void OnStart();

  // The polling thread took an event out of the queue.
  void OnEvent();

  // Loop thread: called before every poll. While the loop is not the poller
  // it parks here until it should be, running the tasks posted meanwhile;
  // then returns how to poll. `lingered_in_vain`: the last kLinger poll
  // timed out without an event.
  Turn LoopTurn(bool lingered_in_vain);

  // Caller: takes the poller's turn when nobody polls and something is
  // outstanding; returns whether it did. While the loop polls, notes that a
  // caller would (the loop then leaves once nothing is outstanding). Also on
  // the loop thread, inside a posted task (the turn is given up then);
  // never on the thread that polls.
  bool CallerTurn();
  // Caller holding the turn: whether to go on polling (something is
  // outstanding and the window is not shutting down).
  bool CallerMayPoll();
  // Caller: gives the turn up; hands outstanding work of others to the loop.
  void CallerLeave();

  // Hands `task` to the loop thread, which runs it while parked, before it
  // takes the turn (again), or at its end (RunPosted). A loop that polls
  // gives its turn up after the event it handles to run them. Tasks run in
  // posting order.
  // REQUIRES: the calling thread polls (a caller's turn or the loop's).
  void Post(std::function<void()> task);
  // Runs the tasks still posted, on the calling thread: the loop at its end,
  // or the window's destructor when no loop ran.
  void RunPosted();
  // Whether the calling thread runs a posted task now (and does not poll):
  // it may run the tasks posted after that one (RunPostedUntil).
  bool MayRunPosted() const;
  // Runs posted tasks on the calling thread, in posting order, until
  // `done()` holds after one or none is left; returns whether it ran any.
  // REQUIRES: MayRunPosted().
  bool RunPostedUntil(const std::function<bool()>& done);

  // Held by the thread that runs posted tasks, while it runs one.
  const Lane& lane() const { return lane_; }
  Lane& lane() { return lane_; }

  // Whether the calling thread polls the queue now (runs its callbacks).
  bool IsPollingThread() const;
  // Whether the calling thread is the loop's (also while it runs a task).
  bool IsLoopThread() const;

  // The window shuts down: the loop polls to the end once no caller polls.
  void Shutdown();
  // The window drains: the loop polls whatever is outstanding from now on.
  void RequestLoop();

  // Whether the loop is parked (takes no part in polling).
  bool LoopParked() const;

 private:
  enum class Poller { kNone, kLoop, kCaller };

  // REQUIRES: mu_ held.
  void WakeLoopLocked();
  bool LoopMayTakeLocked(bool stalled) const;
  // Runs the posted tasks with mu_ released and the lane held, one at a time
  // (each destroyed before mu_ is taken again), until none is left or
  // `done()` holds after one (when `done` is not null); returns whether it
  // ran any. REQUIRES: `lock` holds mu_; held again on return.
  bool RunPostedLocked(std::unique_lock<std::mutex>& lock,
                       const std::function<bool()>* done = nullptr);

  mutable std::mutex mu_;  // guards every field below
  std::condition_variable loop_cv_;
  // Operations started whose events have not been taken.
  uint64_t outstanding_ = 0;
  // Events taken: the loop's looks compare it to find work nobody polls.
  uint64_t events_ = 0;
  // Starts, events and turns: the loop's looks compare it to measure idleness.
  uint64_t progress_ = 0;
  Poller poller_ = Poller::kNone;
  std::thread::id poller_thread_;
  std::thread::id loop_thread_;  // set by the first LoopTurn
  // The caller that polled last; its starts do not wake the loop.
  std::thread::id affine_;
  // Outstanding work that the polling caller may not wait for: started by
  // another thread while it polled, or of a caller refused meanwhile.
  bool others_work_ = false;
  // The loop is to take the turn as soon as nobody polls.
  bool handoff_ = false;
  // A caller found the loop polling; the loop leaves it the queue once
  // nothing is outstanding.
  bool caller_wanted_ = false;
  std::thread::id wanted_by_;
  bool draining_ = false;
  bool shutdown_ = false;
  bool loop_parked_ = false;
  // The loop waits without a bound (no affinity, nothing outstanding).
  bool loop_untimed_ = false;
  // Continuations that callers met, for the loop thread to run.
  std::deque<std::function<void()>> posted_;
  // The thread running posted tasks, while one runs.
  std::thread::id runner_;
  Lane lane_;  // not guarded: held while a posted task runs
};

}  // namespace plimb::tesk::common::coordinator::etcd
