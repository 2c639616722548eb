#include "common/executor/wait_rule.h"

#include <mutex>
#include <utility>

namespace plimb::tesk::common {

// One thread's place in the rule: the lane it waits for.
struct LaneThread {
  const Lane* waiting_for = nullptr;  // guarded by RuleMutex()
};

namespace {

std::mutex& RuleMutex() {
  static std::mutex mutex;  // guards Lane::holder_ and LaneThread::waiting_for
  return mutex;
}

LaneThread& ThisThread() {
  thread_local LaneThread thread;
  return thread;
}

}  // namespace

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
  // Follows the holders: the lane's, the one that holder waits for, and so
  // on. Each thread waits for one lane at most, so the walk is a path; it
  // is as long as the threads that wait, and ends at a lane nobody holds, a
  // holder that waits for nothing, or this thread.
  const Lane* next = &lane;
  while (next != nullptr && next->holder_ != nullptr) {
    if (next->holder_ == me) {
      refusal_ = next == &lane ? "it would wait for its own thread (" + lane.name() + ")"
                               : "it would wait for " + lane.name() + ", whose thread waits for this one";
      return;
    }
    next = next->holder_->waiting_for;
  }
  me->waiting_for = &lane;
  registered_ = true;
}

LaneWait::~LaneWait() {
  if (!registered_) return;
  std::lock_guard<std::mutex> lock(RuleMutex());
  ThisThread().waiting_for = nullptr;
}

}  // namespace plimb::tesk::common
