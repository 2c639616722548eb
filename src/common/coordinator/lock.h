// Lock: the distributed-lock area of a coordinator client (Client::lock);
// absent in back ends without locks. Thread-safe. The lost-lock report runs on
// the back end's threads.
#pragma once

#include <cstdint>

#include "common/coordinator/callbacks.h"
#include "common/coordinator/future/future.h"
#include "common/coordinator/lock_results.h"
#include "common/coordinator/slice.h"

namespace plimb::tesk::common::coordinator {

class Lock {
 public:
  // Told (lock key, code) when a held lock is lost later.
  using AcquireLockErrorReport = coordinator::AcquireLockErrorReport;

  virtual ~Lock() = default;

  // Takes the lock named by `key`, held under a lease of `ttl` seconds. The
  // result's key is the store's key for the held lock, which Unlock takes.
  virtual future::Future<LockResult> AcquireLock(const Bytes& key, int64_t ttl,
                                                 AcquireLockErrorReport report) = 0;

  // Releases the lock whose key AcquireLock returned.
  virtual future::Future<UnlockResult> Unlock(const Bytes& key) = 0;
};

}  // namespace plimb::tesk::common::coordinator
