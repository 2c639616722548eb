/*
 * Creates and counts watch contexts, giving each registration its own process-wide id, and defines
 * the single lock that the watch tables share.
 */
#include "common/coordinator/tesk_client/watch_key_context.h"

#include <utility>

namespace plimb::tesk::common::coordinator::teskclient {

common::SharedSpinLock watch_map_lock;

namespace {

// Counts from 1, so the first registration already differs from the 0 that a default WatchEntry
// carries.
std::atomic<uint64_t> next_watch_id{1};
std::atomic<int64_t> live_contexts{0};

}  // namespace

WatchKeyCallbackContext::WatchKeyCallbackContext(WatchKeyCallback callback, void* arg,
                                                 std::string key, std::string cookie,
                                                 std::weak_ptr<TeskServiceStub> stub,
                                                 std::shared_ptr<WatchTable> watch_map,
                                                 TimePoint now)
    : callback(callback),
      arg(arg),
      key(std::move(key)),
      cookie(std::move(cookie)),
      first_retry_time(now),
      last_retry_time(now),
      stub(std::move(stub)),
      watch_map(std::move(watch_map)),
      watch_id(next_watch_id.fetch_add(1, std::memory_order_relaxed)) {
  live_contexts.fetch_add(1, std::memory_order_relaxed);
}

WatchKeyCallbackContext::~WatchKeyCallbackContext() {
  // The release pairs with the acquire in LiveCount: a reader that sees 0 also sees what the
  // threads did before they dropped their contexts.
  live_contexts.fetch_sub(1, std::memory_order_release);
}

int64_t WatchKeyCallbackContext::LiveCount() {
  return live_contexts.load(std::memory_order_acquire);
}

}  // namespace plimb::tesk::common::coordinator::teskclient
