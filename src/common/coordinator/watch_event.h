// Records of the native key watch (Watcher::WatchKey, NotifyKeyWatcher): one
// key change as the watch callback receives it, and one watcher's answer to a
// notification. Plain copyable values; the byte buffers share their blocks
// between copies, which may live on different threads. One object is not
// safe for concurrent writes.
#pragma once

#include <cstdint>
#include <string>

#include "common/iobuf.h"

namespace plimb::tesk::common::coordinator {

struct WatchEvent {
  enum EventType : int32_t {
    NONE = 0,  // a value-initialised event
    PUT = 1,
    DELETE = 2,
  };

  EventType type = NONE;
  std::string key;
  IOBuf value;       // the new value
  IOBuf prev_value;  // the value before the change
};

// One watcher's answer to a key notification.
struct NotifyResult {
  std::string client_cookie;  // the watcher's identity
  int32_t result = 0;         // the watcher's answer code
};

}  // namespace plimb::tesk::common::coordinator
