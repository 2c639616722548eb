// The rule for every blocking call that user code makes on one of the
// library's threads (a continuation, a callback, a receiver, or what they
// capture, when destroyed):
//
//   A blocking call made on any thread whose result needs a thread that this
//   call would hold is refused at once, or completes.
//
// The library keeps it in three ways, one per kind of wait:
//   - A result that a window of etcd calls delivers (the futures of the
//     key-value calls, transactions and lease calls): the waiting thread
//     polls for it itself whenever no other thread polls, and no thread runs
//     user code while it polls (etcd/async_call.h). So the wait needs no
//     thread but its own.
//   - A continuation handed to another thread that has not started it (an
//     election's pool whose workers all wait, say): a library thread waiting
//     for its result runs it itself (future/future.h).
//   - Work that one thread runs, user code included (the watcher's event
//     callbacks, which run the watch callbacks; the delivery threads' tasks:
//     receivers, continuations; a completion loop's posted continuations):
//     that thread holds the work's Lane while it runs it (LaneHold), and a
//     call that waits for the lane's work (LaneWait: the watcher's Watch and
//     Close, a delivery thread's Flush, a Get whose continuation the lane's
//     thread is to run) is refused at once when the waiting thread holds that
//     lane, or when the lane's holder waits, directly or through the holders
//     of other lanes, for a lane that the waiting thread holds. The refused
//     call says why. Waits nest: a wait made inside another (by what a
//     released callback captured, say) never ends the outer one, and the
//     outer one still counts while the inner one lasts.
//
// Threads: any. One process-wide mutex guards every lane's holder and every
// thread's wait; it is held only for the few steps of a hold, a wait's start
// and end, never while anything runs or waits.
#pragma once

#include <string>

namespace plimb::tesk::common {

struct LaneThread;

// Work that one thread at a time runs. Not copyable.
class Lane {
 public:
  // `name` says whose work it is in a refusal ("etcd-watch-cq", ...).
  explicit Lane(std::string name);
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  const std::string& name() const { return name_; }

 private:
  friend class LaneHold;
  friend class LaneWait;

  const std::string name_;
  // The thread running the lane's work; null while none does. Guarded by
  // the rule's mutex.
  LaneThread* holder_ = nullptr;
};

// The calling thread runs `lane`'s work while this lives. Holds nest (a
// thread may hold several lanes, and the same lane again).
// REQUIRES: made and destroyed on one thread; `lane` outlives it.
class LaneHold {
 public:
  explicit LaneHold(Lane& lane);
  ~LaneHold();
  LaneHold(const LaneHold&) = delete;
  LaneHold& operator=(const LaneHold&) = delete;

 private:
  Lane& lane_;
  LaneThread* const previous_;
};

// The calling thread is about to wait for `lane`'s work. When the wait may
// go on, it is registered until this is destroyed; else Refusal() says why
// and nothing is registered: the caller must not wait. Waits nest: one made
// while another of the thread's is registered is the inner one.
// REQUIRES: made and destroyed on one thread, inner waits destroyed before
// outer ones; `lane` outlives it.
class LaneWait {
 public:
  explicit LaneWait(const Lane& lane);
  ~LaneWait();
  LaneWait(const LaneWait&) = delete;
  LaneWait& operator=(const LaneWait&) = delete;

  // Empty when the wait may go on; else "it would wait for its own thread
  // (<lane>)" or "it would wait for <lane>, whose thread waits for this
  // one".
  const std::string& Refusal() const { return refusal_; }

 private:
  // Whether `me` is reached from `lane` through holders and the lanes they
  // wait for. REQUIRES: the rule's mutex held.
  static bool Reaches(const Lane& lane, const LaneThread* me);

  std::string refusal_;
  bool registered_ = false;
  // While registered: the lane waited for and the thread's next outer wait.
  // Guarded by the rule's mutex.
  const Lane* lane_ = nullptr;
  const LaneWait* outer_ = nullptr;
};

}  // namespace plimb::tesk::common
