#include "common/executor/wait_rule.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace plimb::tesk::common {

// One thread's place in the rule: its innermost registered wait, which links
// to the outer ones. A thread blocked in an inner wait still owes the outer
// ones: each of them resumes once the inner one ends. Trivially destructible,
// so the rule still works on a thread whose thread-locals are gone (the main
// thread during static destruction).
struct LaneThread {
  const LaneWait* innermost = nullptr;  // guarded by RuleMutex()
};

namespace {

std::mutex& RuleMutex() {
  static std::mutex mutex;  // guards Lane::holder_, LaneThread and LaneWait's links
  return mutex;
}

LaneThread& ThisThread() {
  thread_local LaneThread thread;
  return thread;
}

}  // namespace

bool LaneWait::Reaches(const Lane& lane, const LaneThread* me) {
  // Every thread waits for a few lanes at most and the threads that wait
  // are few: a plain search, each lane looked at once.
  std::vector<const Lane*> to_visit{&lane};
  std::vector<const Lane*> seen;
  while (!to_visit.empty()) {
    const Lane* next = to_visit.back();
    to_visit.pop_back();
    if (std::find(seen.begin(), seen.end(), next) != seen.end()) continue;
    seen.push_back(next);
    const LaneThread* holder = next->holder_;
    if (holder == nullptr) continue;
    if (holder == me) return true;
    for (const LaneWait* wait = holder->innermost; wait != nullptr; wait = wait->outer_) {
      to_visit.push_back(wait->lane_);
    }
  }
  return false;
}

Lane::Lane(std::string name) : name_(std::move(name)) {}

LaneHold::LaneHold(Lane& lane)
    : lane_(lane), previous_([&lane] {
        std::lock_guard<std::mutex> lock(RuleMutex());
        LaneThread* previous = lane.holder_;
        lane.holder_ = &ThisThread();
        return previous;
      }()) {}

LaneHold::~LaneHold() {
  std::lock_guard<std::mutex> lock(RuleMutex());
  lane_.holder_ = previous_;
}

LaneWait::LaneWait(const Lane& lane) {
  LaneThread* const me = &ThisThread();
  std::lock_guard<std::mutex> lock(RuleMutex());
  if (lane.holder_ == me) {
    refusal_ = "it would wait for its own thread (" + lane.name() + ")";
    return;
  }
  if (lane.holder_ != nullptr && Reaches(lane, me)) {
    refusal_ = "it would wait for " + lane.name() + ", whose thread waits for this one";
    return;
  }
  lane_ = &lane;
  outer_ = me->innermost;
  me->innermost = this;
  registered_ = true;
}

LaneWait::~LaneWait() {
  if (!registered_) return;
  std::lock_guard<std::mutex> lock(RuleMutex());
  // Waits nest: this one is the innermost of this thread's.
  ThisThread().innermost = outer_;
}

}  // namespace plimb::tesk::common
