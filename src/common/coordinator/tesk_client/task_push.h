// The two ways the native watch paths push a task onto the service stub's
// queue when it may be full.
//
// PushDraining runs on the thread that calls Client::Completion (inside a
// queued task): while the queue is full it runs queued tasks itself, 10 at
// a time, so a single draining thread never waits for itself.
// PushWaiting runs on RPC worker threads and the notifying caller's thread,
// which must not run the caller's callbacks: it waits, yielding, until
// another thread's Completion makes room.
// Both give up (the task is destroyed unrun) once the stub is shut down.
#pragma once

#include <memory>
#include <thread>

#include "common/coordinator/tesk_client/task_queue.h"
#include "common/coordinator/tesk_client/tesk_service_stub.h"

namespace plimb::tesk::common::coordinator::teskclient {

// `on_full(ran)` runs after each drain with the number of tasks it ran (the
// caller's rate-limited record). Returns true once queued.
template <typename OnFull>
bool PushDraining(TeskServiceStub& stub, std::unique_ptr<Task> task, OnFull&& on_full) {
  while (!stub.PushTask(&task)) {
    if (stub.IsShutdown()) return false;
    on_full(stub.Completion(10));
  }
  return true;
}

// `on_full()` runs before each further attempt (the caller's rate-limited
// record). Returns true once queued.
template <typename OnFull>
bool PushWaiting(TeskServiceStub& stub, std::unique_ptr<Task> task, OnFull&& on_full) {
  while (!stub.PushTask(&task)) {
    if (stub.IsShutdown()) return false;
    on_full();
    std::this_thread::yield();
  }
  return true;
}

}  // namespace plimb::tesk::common::coordinator::teskclient
