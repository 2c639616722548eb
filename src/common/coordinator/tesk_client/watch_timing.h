// The clock and the sleep of the native key-watch code (the retry window and
// spacing of watch re-registration, the pauses of ListWatch and
// NotifyKeyWatcher), the idle period of watch streams and the wait of a
// stream write for room, in one place so that tests can run the 25 s window
// and the 28.5 s of pauses in milliseconds, or wait longer than 200 ms for a
// peer on a loaded machine.
//
// Internal: not part of the library's API; only tests replace the timing.
// Thread-safe: any thread may read the timing while another replaces it; a
// reader sees the old or the new timing as a whole. The replacement applies
// to streams created and waits started after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace plimb::tesk::common::coordinator::teskclient {

struct WatchTiming {
  using Clock = std::chrono::steady_clock;

  // Empty: Clock::now.
  std::function<Clock::time_point()> now;
  // Empty: a plain sleep that resumes for the time left after a signal.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Silence after which a watch stream's handler hears on_idle_timeout.
  int32_t stream_idle_timeout_ms = 3000;
  // How long a write to a watch stream whose window is full waits for room.
  int32_t stream_write_wait_ms = 200;
};

// The watch code's current time.
WatchTiming::Clock::time_point WatchNow();
// Sleeps `duration` with the watch code's sleep.
void WatchSleep(std::chrono::milliseconds duration);
int32_t WatchStreamIdleTimeoutMs();
int32_t WatchStreamWriteWaitMs();

// Replaces the timing; WatchTiming() restores the real one.
void SetWatchTimingForTesting(WatchTiming timing);

}  // namespace plimb::tesk::common::coordinator::teskclient
