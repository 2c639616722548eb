#include "common/coordinator/etcd/completion_poller.h"

#include <algorithm>
#include <utility>

namespace plimb::tesk::common::coordinator::etcd {

void CompletionPoller::OnStart() {
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(mu_);
  ++outstanding_;
  ++progress_;
  if (poller_ == Poller::kLoop) return;
  if (poller_ == Poller::kCaller) {
    if (poller_thread_ != me) others_work_ = true;
    return;
  }
  if (affine_ != me || draining_ || shutdown_) {
    handoff_ = true;
    WakeLoopLocked();
  }
}

void CompletionPoller::OnEvent() {
  std::lock_guard<std::mutex> lock(mu_);
  --outstanding_;
  ++events_;
  ++progress_;
}

bool CompletionPoller::LoopMayTakeLocked(bool stalled) const {
  if (poller_ != Poller::kNone) return false;
  if (shutdown_) return true;
  return outstanding_ > 0 && (affine_ == std::thread::id() || handoff_ || stalled);
}

CompletionPoller::Turn CompletionPoller::LoopTurn(bool lingered_in_vain) {
  std::unique_lock<std::mutex> lock(mu_);
  const std::thread::id me = std::this_thread::get_id();
  loop_thread_ = me;
  // Continuations that the loop's own events met run with the turn given
  // up, so that a thread waiting for a result of the window (the loop's
  // own, inside one, too) polls for it; the loop takes the turn back after
  // them unless a caller polls by then.
  while (poller_ == Poller::kLoop && !posted_.empty()) {
    poller_ = Poller::kNone;
    poller_thread_ = std::thread::id();
    loop_parked_ = true;
    RunPostedLocked(lock);
    loop_parked_ = false;
    if (poller_ != Poller::kNone) break;
    poller_ = Poller::kLoop;
    poller_thread_ = me;
  }
  if (poller_ == Poller::kLoop) {
    if (shutdown_ || outstanding_ > 0) return Turn::kNext;
    if (!caller_wanted_ && !lingered_in_vain) return Turn::kLinger;
    // Nothing outstanding: leave the queue to the caller that wanted it, or
    // park after a linger in vain.
    poller_ = Poller::kNone;
    poller_thread_ = std::thread::id();
    affine_ = caller_wanted_ ? wanted_by_ : std::thread::id();
    caller_wanted_ = false;
    others_work_ = false;
  }
  // Parked. Without a time limit only while nothing is outstanding and no
  // caller has the affinity: every start then wakes the loop. Otherwise one
  // look at a time, kCheck apart while work waits that nobody polls, growing
  // to kLongestCheck apart else; work that nobody polled at two looks in a
  // row, with no event taken between them, is taken over.
  loop_parked_ = true;
  uint64_t progress_seen = progress_;
  uint64_t events_seen = events_;
  bool unpolled_before = false;
  bool stalled = false;
  std::chrono::milliseconds check = kCheck;
  std::chrono::milliseconds idle{0};
  for (;;) {
    if (!posted_.empty()) {
      RunPostedLocked(lock);
      continue;
    }
    if (LoopMayTakeLocked(stalled)) break;
    if (affine_ == std::thread::id() && outstanding_ == 0) {
      loop_untimed_ = true;
      loop_cv_.wait(lock);
      loop_untimed_ = false;
      check = kCheck;
      idle = std::chrono::milliseconds(0);
      unpolled_before = false;
      stalled = false;
      progress_seen = progress_;
      events_seen = events_;
      continue;
    }
    loop_cv_.wait_for(lock, check);
    const bool unpolled = poller_ == Poller::kNone && outstanding_ > 0;
    stalled = unpolled && unpolled_before && events_ == events_seen;
    unpolled_before = unpolled;
    events_seen = events_;
    const bool moved = progress_ != progress_seen;
    progress_seen = progress_;
    idle = moved || outstanding_ > 0 ? std::chrono::milliseconds(0) : idle + check;
    if (idle >= kAffinityIdle) affine_ = std::thread::id();
    check = unpolled ? kCheck : std::min(check * 2, kLongestCheck);
  }
  loop_parked_ = false;
  poller_ = Poller::kLoop;
  poller_thread_ = std::this_thread::get_id();
  affine_ = std::thread::id();
  handoff_ = false;
  others_work_ = false;
  caller_wanted_ = false;
  return shutdown_ || outstanding_ > 0 ? Turn::kNext : Turn::kLinger;
}

bool CompletionPoller::CallerTurn() {
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(mu_);
  // The loop thread gets here only inside a posted task, turn given up.
  if (poller_ != Poller::kNone && poller_thread_ == me) return false;
  if (poller_ == Poller::kLoop) {
    caller_wanted_ = true;
    wanted_by_ = me;
    return false;
  }
  if (poller_ == Poller::kCaller) {
    others_work_ = true;  // this caller now sleeps until its event is handled
    return false;
  }
  if (shutdown_ || outstanding_ == 0) return false;
  poller_ = Poller::kCaller;
  poller_thread_ = me;
  handoff_ = false;  // a caller polls now; CallerLeave hands on what is left
  ++progress_;
  return true;
}

bool CompletionPoller::CallerMayPoll() {
  std::lock_guard<std::mutex> lock(mu_);
  return outstanding_ > 0 && !shutdown_;
}

void CompletionPoller::CallerLeave() {
  std::lock_guard<std::mutex> lock(mu_);
  poller_ = Poller::kNone;
  poller_thread_ = std::thread::id();
  affine_ = std::this_thread::get_id();
  ++progress_;
  if (outstanding_ == 0) others_work_ = false;
  // A loop parked without a bound (it found no affinity) must look from now
  // on: this caller's next starts wake nobody.
  if (loop_untimed_) WakeLoopLocked();
  // What is outstanding may be another caller's, refused while this one
  // polled and asleep until its event is handled, or started by another
  // thread meanwhile: the loop takes it at once. What this caller started
  // itself stays with it (it will most likely wait for it next); the loop's
  // looks take it over if it does not.
  if (shutdown_ || (outstanding_ > 0 && (others_work_ || draining_))) {
    handoff_ = true;
    WakeLoopLocked();
  }
}

void CompletionPoller::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  posted_.push_back(std::move(task));
  WakeLoopLocked();
}

void CompletionPoller::RunPosted() {
  std::unique_lock<std::mutex> lock(mu_);
  RunPostedLocked(lock);
}

bool CompletionPoller::MayRunPosted() const {
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(mu_);
  return runner_ == me && !(poller_ != Poller::kNone && poller_thread_ == me);
}

bool CompletionPoller::RunPostedUntil(const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(mu_);
  return RunPostedLocked(lock, &done);
}

bool CompletionPoller::RunPostedLocked(std::unique_lock<std::mutex>& lock,
                                       const std::function<bool()>* done) {
  // One at a time from the front, so that a task that runs later ones
  // itself (RunPostedUntil) takes them in posting order.
  bool ran = false;
  const std::thread::id outer_runner = runner_;
  runner_ = std::this_thread::get_id();
  while (!posted_.empty()) {
    std::function<void()> task = std::move(posted_.front());
    posted_.pop_front();
    lock.unlock();
    {
      const LaneHold running(lane_);
      task();
      // Destroyed as soon as it has run, before mu_ is taken again: it holds
      // the last copy of a user's continuation, whose captures' destructors
      // may start calls on this window (OnStart takes mu_) or drop the last
      // reference to the client.
      task = nullptr;
    }
    ran = true;
    const bool finished = done != nullptr && (*done)();
    lock.lock();
    if (finished) break;
  }
  runner_ = outer_runner;
  return ran;
}

bool CompletionPoller::IsPollingThread() const {
  std::lock_guard<std::mutex> lock(mu_);
  return poller_ != Poller::kNone && poller_thread_ == std::this_thread::get_id();
}

bool CompletionPoller::IsLoopThread() const {
  std::lock_guard<std::mutex> lock(mu_);
  return loop_thread_ == std::this_thread::get_id();
}

void CompletionPoller::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  shutdown_ = true;
  WakeLoopLocked();
}

void CompletionPoller::RequestLoop() {
  std::lock_guard<std::mutex> lock(mu_);
  draining_ = true;
  handoff_ = true;
  WakeLoopLocked();
}

bool CompletionPoller::LoopParked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return loop_parked_;
}

void CompletionPoller::WakeLoopLocked() {
  if (loop_parked_) loop_cv_.notify_one();
}

}  // namespace plimb::tesk::common::coordinator::etcd
