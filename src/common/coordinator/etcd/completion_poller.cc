#include "common/coordinator/etcd/completion_poller.h"

#include <algorithm>

namespace plimb::tesk::common::coordinator::etcd {

void CompletionPoller::OnStart() {
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(mu_);
  ++outstanding_;
  ++progress_;
  switch (poller_) {
    case Poller::kLoop:
      return;
    case Poller::kCaller:
      if (poller_thread_ != me) foreign_ = true;
      return;
    case Poller::kNone:
      if (affine_ != me || draining_ || shutdown_) handoff_ = true;
      if (handoff_) WakeLoopLocked();
      return;
  }
}

void CompletionPoller::OnEvent() {
  std::lock_guard<std::mutex> lock(mu_);
  --outstanding_;
  ++progress_;
}

bool CompletionPoller::LoopMayTakeLocked(bool stalled) const {
  if (poller_ != Poller::kNone) return false;
  if (shutdown_) return true;
  return outstanding_ > 0 && (affine_ == std::thread::id() || handoff_ || stalled);
}

CompletionPoller::Turn CompletionPoller::LoopTurn(bool lingered_in_vain) {
  std::unique_lock<std::mutex> lock(mu_);
  if (poller_ == Poller::kLoop) {
    if (shutdown_ || outstanding_ > 0) return Turn::kNext;
    if (!caller_wanted_ && !lingered_in_vain) return Turn::kLinger;
    // Nothing outstanding: leave the queue to the caller that wanted it, or
    // park after a linger in vain.
    poller_ = Poller::kNone;
    poller_thread_ = std::thread::id();
    affine_ = caller_wanted_ ? wanted_by_ : std::thread::id();
    caller_wanted_ = false;
    foreign_ = false;
  }
  // Parked: untimed while no caller has the affinity, else one check at a
  // time (work nobody polled for during a whole check is taken over), kCheck
  // apart while such work waits, growing to kLongestCheck apart otherwise.
  loop_parked_ = true;
  uint64_t seen = progress_;
  std::chrono::milliseconds check = kCheck;
  std::chrono::milliseconds idle{0};
  bool stalled = false;
  while (!LoopMayTakeLocked(stalled)) {
    if (affine_ == std::thread::id()) {
      loop_cv_.wait(lock);
      check = kCheck;
      idle = std::chrono::milliseconds(0);
      continue;
    }
    loop_cv_.wait_for(lock, check);
    const bool moved = progress_ != seen;
    seen = progress_;
    const bool unpolled = poller_ == Poller::kNone && outstanding_ > 0;
    stalled = !moved && unpolled;
    idle = moved || outstanding_ > 0 ? std::chrono::milliseconds(0) : idle + check;
    if (idle >= kAffinityIdle) affine_ = std::thread::id();
    check = unpolled ? kCheck : std::min(check * 2, kLongestCheck);
  }
  loop_parked_ = false;
  poller_ = Poller::kLoop;
  poller_thread_ = std::this_thread::get_id();
  affine_ = std::thread::id();
  handoff_ = false;
  foreign_ = false;
  caller_wanted_ = false;
  return shutdown_ || outstanding_ > 0 ? Turn::kNext : Turn::kLinger;
}

bool CompletionPoller::CallerTurn() {
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(mu_);
  if (poller_ == Poller::kLoop && poller_thread_ != me) {
    caller_wanted_ = true;
    wanted_by_ = me;
    return false;
  }
  if (poller_ != Poller::kNone || shutdown_ || outstanding_ == 0) return false;
  poller_ = Poller::kCaller;
  poller_thread_ = me;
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
  if (outstanding_ == 0) foreign_ = false;
  if (shutdown_ || (outstanding_ > 0 && (foreign_ || draining_))) {
    handoff_ = true;
    WakeLoopLocked();
  }
}

bool CompletionPoller::IsPollingThread() const {
  std::lock_guard<std::mutex> lock(mu_);
  return poller_ != Poller::kNone && poller_thread_ == std::this_thread::get_id();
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
