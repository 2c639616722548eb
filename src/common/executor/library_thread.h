// The library's own threads, and where an object finishes whose last
// reference a user's callback drops on one of them.
//
// A user's continuation or callback runs on a thread of the object that
// serves it (a completion thread, a keep-alive thread, an executor's worker)
// and may hold the last reference to that object, or to the client that owns
// it. Destroying it there would make the thread wait for itself: a join of
// the running thread, a drain that waits for the handler that runs it. Such
// an object's deleter asks OnLibraryThread and, there, hands the destruction
// to FinishElsewhere.
//
// Threads: any.
#pragma once

#include <functional>

namespace plimb::tesk::common {

// Marks the calling thread as one the library started. Every such thread
// names itself through SetCurrentThreadName, which calls this.
void MarkLibraryThread();

// Whether the calling thread is one the library started.
bool OnLibraryThread();

// Runs `finish` on a new thread of its own (named "kx-finish"), which ends
// when `finish` returns; returns at once. The thread is detached: `finish`
// must own everything it touches. When no thread can be started (the
// process is at its thread limit), `finish` is kept, never run nor
// destroyed (what it would finish is leaked), with an error record "no
// thread to finish an object on (...): it is left undestroyed".
void FinishElsewhere(std::function<void()> finish);

// A deleter for objects whose destruction waits for their own threads:
// deletes at once, unless the calling thread is one of the library's, where
// it hands the delete to FinishElsewhere.
template <typename T>
struct DeleteOffLibraryThreads {
  void operator()(T* object) const {
    if (OnLibraryThread()) {
      FinishElsewhere([object] { delete object; });
    } else {
      delete object;
    }
  }
};

}  // namespace plimb::tesk::common
