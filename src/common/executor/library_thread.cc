#include "common/executor/library_thread.h"

#include <thread>
#include <utility>

#include "common/executor/thread_name.h"

namespace plimb::tesk::common {
namespace {
thread_local bool library_thread = false;
}  // namespace

void MarkLibraryThread() { library_thread = true; }

bool OnLibraryThread() { return library_thread; }

void FinishElsewhere(std::function<void()> finish) {
  std::thread([finish = std::move(finish)]() mutable {
    SetCurrentThreadName("kx-finish");
    finish();
    // What `finish` captured goes here too, on this thread.
    finish = nullptr;
  }).detach();
}

}  // namespace plimb::tesk::common
