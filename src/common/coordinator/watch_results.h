// Records of the store watch (Watcher::Watch): the events and the result
// handed to each call of a watch callback. Plain copyable values; copies
// share bytes and error texts and may live on different threads. One object
// is not safe for concurrent writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/coordinator/error.h"
#include "common/coordinator/key_value.h"

namespace plimb::tesk::common::coordinator {

struct Event {
  int32_t type = 0;  // 1 put, 2 delete, 0 anything else
  KeyValue kv;       // the record after the event
  KeyValue prev_kv;  // the record before it, when the watch asked for it
};

struct WatchResult {
  Error error;
  int64_t revision = 0;
  std::vector<Event> events;     // in order
  int64_t compact_revision = 0;  // the store's compaction revision, when the
                                 // watch asked for a compacted revision
  bool canceled = false;         // the watch has ended
  bool created = false;          // the answer to the watch's creation
  Error reserved_error;          // always clear: no back end sets it
  std::string cancel_reason;     // why the store ended the watch
};

}  // namespace plimb::tesk::common::coordinator
