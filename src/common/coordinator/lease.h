// Lease: the lease area of a coordinator client (Client::lease); absent in
// back ends without leases. Thread-safe. Keep-alive callbacks run on the back
// end's threads.
#pragma once

#include <cstdint>

#include "common/coordinator/callbacks.h"
#include "common/coordinator/error.h"
#include "common/coordinator/future/future.h"
#include "common/coordinator/lease_results.h"

namespace plimb::tesk::common::coordinator {

class Lease {
 public:
  virtual ~Lease() = default;

  // Creates a lease of `ttl` seconds.
  virtual future::Future<LeaseGrantResult> Grant(int64_t ttl) = 0;

  // Ends a lease and the keys attached to it.
  virtual future::Future<LeaseRevokeResult> Revoke(int64_t lease_id) = 0;

  // Queries a lease.
  virtual future::Future<LeaseTimeToLiveResult> TimeToLive(int64_t lease_id) = 0;

  // Lists the leases.
  virtual future::Future<LeaseLeasesResult> Leases() = 0;

  // Keeps a lease alive; `callback` receives each keep-alive outcome.
  virtual Error KeepAlive(int64_t lease_id, KeepAliveCallback callback) = 0;

  // Stops every keep-alive.
  virtual Error Close() = 0;
};

}  // namespace plimb::tesk::common::coordinator
