// ContinuationQueue: a thread of a back end that runs the continuations of
// its futures, one at a time and in the order they were handed to it, so
// that they never run on a thread that must stay free of user code (a
// completion thread) and keep the order their header promises.
//
// A state whose continuation was handed to such a queue (future.h) is
// waited for by the rule of common/executor/wait_rule.h: a thread that waits
// in Get for the continuation waits for the queue's lane (and is refused at
// once where that wait would never end), except the queue's own thread,
// which runs the queued tasks itself, in posting order, up to the one it
// waits for.
//
// Threads: Post from any thread; lane and OnQueueThread from any thread;
// RunQueuedUntil only where OnQueueThread holds.
#pragma once

#include <functional>

#include "common/executor/wait_rule.h"

namespace plimb::tesk::common::coordinator::future {

class ContinuationQueue {
 public:
  // Queues `task` (runs a continuation, then wakes its state's waiters), to
  // be run once, soon, also during the owner's shut-down. No task runs, nor
  // is destroyed, under a lock of the queue.
  virtual void Post(std::function<void()> task) = 0;

  // The work of the queue's thread, held while it runs a task.
  virtual const Lane& lane() const = 0;

  // Whether the calling thread is the queue's own, at a point where it may
  // run queued tasks itself (inside one of them, say).
  virtual bool OnQueueThread() const = 0;

  // Runs the queued tasks on the calling thread, in posting order, until
  // `done()` holds after one of them or none is queued; returns whether it
  // ran any. Each task holds the lane while it runs and is destroyed before
  // the next one starts.
  // REQUIRES: OnQueueThread().
  virtual bool RunQueuedUntil(const std::function<bool()>& done) = 0;

 protected:
  ~ContinuationQueue() = default;
};

}  // namespace plimb::tesk::common::coordinator::future
