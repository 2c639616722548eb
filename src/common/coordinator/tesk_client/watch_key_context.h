// The state of native key watches shared between the watcher (TeskWatch), the
// stream handlers (WatchStreamReceiver) and the queued tasks: the watch
// table with its process-wide lock, and the context of one watch.
//
// Ownership: a watcher and every receiver and context it created share its
// table, so a late stream event finds the table (emptied when the watcher is
// destroyed) rather than freed memory. Contexts are shared by the receiver
// of the watch's current stream and the tasks queued for the watch; at any
// moment one of them carries the watch on (registers it again, or ends it).
// Contexts reach the service stub without owning it: a task queued in the
// stub must not keep the stub alive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/coordinator/callbacks.h"
#include "common/rpc/controller.h"
#include "common/shared_spin_lock.h"

namespace plimb::tesk::common::coordinator::teskclient {

class TeskServiceStub;

// The stream id of a registered watch whose stream has closed (a retry is
// under way).
inline constexpr uint64_t kNoWatchStream = rpc::INVALID_STREAM_ID;

// One registered watch in its watcher's table.
struct WatchEntry {
  uint64_t stream_id = kNoWatchStream;  // the live stream, or kNoWatchStream
  uint64_t watch_id = 0;                // WatchKeyCallbackContext::watch_id
};

// A watcher's table, shared with the receivers and contexts it created.
struct WatchTable {
  // WatchMapKey(key, cookie) -> entry. Guarded by watch_map_lock.
  std::unordered_map<std::string, WatchEntry> entries;
  // Set when the watcher is destroyed: from then on no callback runs.
  std::atomic<bool> watcher_gone{false};
};

// Guards every watch table of the process and the contexts' closed_stream.
// Exclusive mode only; held for a look-up, an update or a swap (and the
// record that reports one), never across a call or a stream operation.
extern common::SharedSpinLock watch_map_lock;

// key + "|" + cookie, nothing escaped.
inline std::string WatchMapKey(const std::string& key, const std::string& cookie) {
  return key + "|" + cookie;
}

// One key watch, from WatchKey until the watch ends.
struct WatchKeyCallbackContext {
  using TimePoint = std::chrono::steady_clock::time_point;

  WatchKeyCallbackContext(WatchKeyCallback callback, void* arg, std::string key,
                          std::string cookie, std::weak_ptr<TeskServiceStub> stub,
                          std::shared_ptr<WatchTable> watch_map, TimePoint now);
  ~WatchKeyCallbackContext();
  WatchKeyCallbackContext(const WatchKeyCallbackContext&) = delete;
  WatchKeyCallbackContext& operator=(const WatchKeyCallbackContext&) = delete;

  const WatchKeyCallback callback;
  void* const arg;
  const std::string key;
  const std::string cookie;

  // Retry state: used by whoever carries the watch on, one at a time (the
  // hand-over through the task queue or the call's completion orders them).
  uint64_t retry_num = 0;      // RetryWatch calls since the last success
  uint64_t retry_num_run = 0;  // re-registrations started since then
  int32_t status = 0;          // code the latest re-registration was started for
  TimePoint first_retry_time;  // start of the current run of retries
  TimePoint last_retry_time;   // start of the latest re-registration

  const std::weak_ptr<TeskServiceStub> stub;
  const std::shared_ptr<WatchTable> watch_map;
  // Tells this registration from an earlier or later one of the same key
  // and cookie; unique in the process.
  const uint64_t watch_id;

  // Set once the watch has ended (cancelled, given up, or its watcher gone):
  // queued event tasks then neither call the callback nor acknowledge.
  std::atomic<bool> released{false};
  // The latest stream of this watch whose handler saw on_closed. Guarded by
  // watch_map_lock: a registration publishes its stream only if it has not
  // closed.
  uint64_t closed_stream = kNoWatchStream;

  // Contexts alive in the process. Every handler, completion and task of the
  // watch code holds one until its last record is written, so 0 means the
  // watch code has gone quiet (tests wait for it before the process exits).
  static int64_t LiveCount();
};

using WatchContextPtr = std::shared_ptr<WatchKeyCallbackContext>;

}  // namespace plimb::tesk::common::coordinator::teskclient
