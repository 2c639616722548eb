// Result records of the lease operations (Lease::Grant, Revoke, TimeToLive,
// Leases, and each keep-alive answer). Plain copyable values; each begins
// with its `error` and `revision`. TTLs are in seconds.
// A record is handed from the back end's thread to the caller's through a
// future; copies may live on different threads, and one object is not safe
// for concurrent writes.
#pragma once

#include <cstdint>
#include <vector>

#include "common/coordinator/error.h"
#include "common/coordinator/slice.h"

namespace plimb::tesk::common::coordinator {

// One lease in a lease listing.
struct LeaseStatus {
  int64_t id = 0;
  int64_t reserved = 0;  // always 0
};

struct LeaseGrantResult {
  Error error;
  int64_t revision = 0;
  int64_t id = 0;   // the new lease
  int64_t ttl = 0;  // seconds granted
};

struct LeaseRevokeResult {
  Error error;
  int64_t revision = 0;
};

struct LeaseTimeToLiveResult {
  Error error;
  int64_t revision = 0;
  int64_t id = 0;
  int64_t ttl = 0;          // remaining seconds
  int64_t granted_ttl = 0;  // seconds first granted
  std::vector<Bytes> keys;  // the keys attached to the lease
};

struct LeaseLeasesResult {
  Error error;
  int64_t revision = 0;
  std::vector<LeaseStatus> leases;
};

struct LeaseKeepAliveResult {
  Error error;
  int64_t revision = 0;
  int64_t id = 0;
  int64_t ttl = 0;
};

}  // namespace plimb::tesk::common::coordinator
