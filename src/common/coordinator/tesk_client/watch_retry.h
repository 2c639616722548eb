// Re-registration of a key watch whose stream has closed.
//
// A closed stream's close task calls RetryWatch with -13327. The first call
// of a run registers the watch again at once (a new stream, retry_flag set,
// a 2000 ms call); later calls are deferred while less than 500 ms have
// passed since the previous attempt (the deferred task runs again at the
// next Completion), and once more than 25 s have passed since the first
// call of the run the watch ends: its entry is removed and the callback
// hears the code of the last attempt with a default event. A successful
// re-registration starts a new run. A watch that is no longer in its
// watcher's table (cancelled, watcher gone) ends silently.
//
// Threads: RetryWatch and WatchKeyInternalAsync run inside queued tasks, on
// the thread that calls Client::Completion (while the queue is full they run
// queued tasks themselves to make room); the re-registration call completes
// on an RPC worker. One of them carries the watch at a time.
// Timing comes from watch_timing.h.
#pragma once

#include <cstdint>
#include <memory>

#include "common/coordinator/tesk_client/task_queue.h"
#include "common/coordinator/tesk_client/watch_key_context.h"

namespace plimb::tesk::common::coordinator::teskclient {

// The spacing of re-registrations and the window of one run of retries.
inline constexpr std::chrono::milliseconds kWatchRetrySpacing{500};
inline constexpr std::chrono::seconds kWatchRetryWindow{25};
// Time-out of a re-registration call, ms.
inline constexpr int64_t kWatchRetryCallTimeoutMs = 2000;

// A task that calls RetryWatch(ctx, status).
std::unique_ptr<Task> NewRetryTask(WatchContextPtr ctx, int32_t status);

// Carries the watch on after its stream closed with `status`.
void RetryWatch(WatchContextPtr ctx, int32_t status);

// Starts one re-registration of the watch (asynchronous call).
void WatchKeyInternalAsync(WatchContextPtr ctx);

}  // namespace plimb::tesk::common::coordinator::teskclient
