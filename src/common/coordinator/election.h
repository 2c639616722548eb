// Election: one leader election, made by Client::NewElection and owned by the
// caller through a shared pointer. Thread-safe. Observe callbacks run on the
// back end's threads.
//
// Destroying the election ends the operations still pending on it: the etcd
// back end breaks their futures, so Get on one throws std::runtime_error
// "Broken promise" (and a continuation receives the future broken). A caller
// that may drop an election while it waits on one of them catches that.
#pragma once

#include <string>

#include "common/coordinator/callbacks.h"
#include "common/coordinator/election_results.h"
#include "common/coordinator/error.h"
#include "common/coordinator/future/future.h"

namespace plimb::tesk::common::coordinator {

class Election {
 public:
  virtual ~Election() = default;

  // Campaigns to become leader, proclaiming `value`.
  virtual future::Future<CampaignResult> Campaign(const std::string& value) = 0;

  // As leader, publishes a new value.
  virtual future::Future<ProclaimResult> Proclaim(const LeaderKey& leader,
                                                  const std::string& value) = 0;

  // Gives up leadership.
  virtual future::Future<ResignResult> Resign(const LeaderKey& leader) = 0;

  // Reads the current leader of the named election.
  virtual future::Future<LeaderResult> Leader(const std::string& name) = 0;

  // Calls `callback` with each new leader of the named election.
  virtual Error Observe(const std::string& name, const ObserveCallback& callback) = 0;
};

}  // namespace plimb::tesk::common::coordinator
