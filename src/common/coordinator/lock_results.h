// Result records of the lock operations (Lock::AcquireLock, Lock::Unlock).
// Plain copyable values; each begins with its `error` and `revision`.
// A record is handed from the back end's thread to the caller's through a
// future; copies may live on different threads, and one object is not safe
// for concurrent writes.
#pragma once

#include <cstdint>

#include "common/coordinator/error.h"
#include "common/coordinator/slice.h"

namespace plimb::tesk::common::coordinator {

struct LockResult {
  Error error;
  int64_t revision = 0;
  Bytes key;  // the key the store created for the held lock
};

struct UnlockResult {
  Error error;
  int64_t revision = 0;
};

}  // namespace plimb::tesk::common::coordinator
