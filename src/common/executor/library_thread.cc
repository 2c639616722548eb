#include "common/executor/library_thread.h"

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/executor/thread_name.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common {
namespace {
thread_local bool library_thread = false;

std::mutex& UnfinishedMutex() {
  static std::mutex mutex;  // guards Unfinished()
  return mutex;
}

// What FinishElsewhere could not hand to a thread, kept for good.
std::vector<std::shared_ptr<std::function<void()>>>& Unfinished() {
  static auto* kept = new std::vector<std::shared_ptr<std::function<void()>>>();
  return *kept;
}
}  // namespace

void MarkLibraryThread() { library_thread = true; }

bool OnLibraryThread() { return library_thread; }

void FinishElsewhere(std::function<void()> finish) {
  auto shared = std::make_shared<std::function<void()>>(std::move(finish));
  try {
    std::thread([shared] {
      SetCurrentThreadName("kx-finish");
      (*shared)();
      // What `finish` captured goes here too, on this thread.
      *shared = nullptr;
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to be had (the process is at its thread limit). Running
    // `finish` here would wait for this thread; dropping it could too (what
    // it captures may be the object itself). It is kept, never run.
    {
      std::lock_guard<std::mutex> lock(UnfinishedMutex());
      Unfinished().push_back(std::move(shared));
    }
    TESK_LOG(common_logger, error) << "no thread to finish an object on (" << e.what()
                                   << "): it is left undestroyed";
  }
}

}  // namespace plimb::tesk::common
