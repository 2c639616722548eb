// Records of leader elections (Election::Campaign, Proclaim, Resign, Leader
// and each Observe answer). Plain copyable values; each result begins with
// its `error` and `revision`.
// A record is handed from the back end's thread to the caller's through a
// future; copies may live on different threads, and one object is not safe
// for concurrent writes.
#pragma once

#include <cstdint>
#include <string>

#include "common/coordinator/error.h"
#include "common/coordinator/key_value.h"

namespace plimb::tesk::common::coordinator {

// The identity of a won election.
struct LeaderKey {
  std::string name;  // the election's name
  std::string key;   // the leader's key in the store
  int64_t rev = 0;   // the key's creation revision
  int64_t lease = 0; // the lease that holds the leadership
};

struct CampaignResult {
  Error error;
  int64_t revision = 0;
  LeaderKey leader;
};

struct ProclaimResult {
  Error error;
  int64_t revision = 0;
};

struct ResignResult {
  Error error;
  int64_t revision = 0;
  LeaderKey leader;  // no back end fills it
};

struct LeaderResult {
  Error error;
  int64_t revision = 0;
  KeyValue kv;  // the leader's key and value
};

}  // namespace plimb::tesk::common::coordinator
