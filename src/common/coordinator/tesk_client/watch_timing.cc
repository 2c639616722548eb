/*
 * Serves the clock, the sleep and two limits from one immutable record, which readers load and the
 * setter swaps atomically, so no lock is held while a sleep runs.
 */
#include "common/coordinator/tesk_client/watch_timing.h"

#include <memory>
#include <thread>
#include <utility>

namespace plimb::tesk::common::coordinator::teskclient {

namespace {

// Replaced as a whole; readers take a reference for the duration of a use.
std::shared_ptr<const WatchTiming>& CurrentSlot() {
  // Allocated once and never deleted, so threads that still read the timing during process exit
  // find it alive.
  static auto* slot = new std::shared_ptr<const WatchTiming>(std::make_shared<WatchTiming>());
  return *slot;
}

std::shared_ptr<const WatchTiming> Current() { return std::atomic_load(&CurrentSlot()); }

}  // namespace

WatchTiming::Clock::time_point WatchNow() {
  const auto timing = Current();
  return timing->now ? timing->now() : WatchTiming::Clock::now();
}

void WatchSleep(std::chrono::milliseconds duration) {
  // The local reference keeps the function object alive while it runs, even if a replacement drops
  // the slot's reference meanwhile.
  const auto timing = Current();
  if (timing->sleep) {
    timing->sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);  // resumes after signals
  }
}

int32_t WatchStreamIdleTimeoutMs() { return Current()->stream_idle_timeout_ms; }

int32_t WatchStreamWriteWaitMs() { return Current()->stream_write_wait_ms; }

void SetWatchTimingForTesting(WatchTiming timing) {
  std::atomic_store(&CurrentSlot(),
                    std::shared_ptr<const WatchTiming>(
                        std::make_shared<const WatchTiming>(std::move(timing))));
}

}  // namespace plimb::tesk::common::coordinator::teskclient
