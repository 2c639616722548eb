// FakeKvMaster: a key-value master as the native back end meets it, serving
// KMClusterService (QueryLeader) and DiscoveryService
// (GetIndexServerSlotsView) of slotmasterpb on 127.0.0.1.
//
// Leadership: a master is the leader, or knows another master as the leader,
// or knows none (an election under way).
//  - QueryLeader: the leader, and a master that knows the leader, answer
//    km_leader = the leader's address; a master that knows none answers
//    13212 "current kvmaster is not leader".
//  - GetIndexServerSlotsView: the leader answers its current slot view;
//    any other master answers 13212 with new_leader set when it knows one.
// Scripted faults (FakePeer) apply on top, by method name.
//
// Threads: handlers on the transport's threads; every member from any
// thread. Depends only on the library.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_peer.h"
#include "fakes/slot_view.h"

namespace plimb::tesk::fakes {

class FakeKvMaster : public FakePeer {
 public:
  // Method names for faults and call counts.
  static constexpr char kQueryLeader[] = "QueryLeader";
  static constexpr char kGetIndexServerSlotsView[] = "GetIndexServerSlotsView";

  FakeKvMaster();
  ~FakeKvMaster() override;

  // This master is the leader.
  void BecomeLeader();
  // `leader` ("ip:port") is the leader; this master follows it.
  void FollowLeader(const std::string& leader);
  // No leader known (election under way).
  void ForgetLeader();
  bool IsLeader() const;

  // The slot view the leader answers (replaces the current one).
  void SetView(const SlotView& view);
  SlotView view() const;

  struct State;  // shared by the two services

 private:
  std::shared_ptr<State> state_;
};

}  // namespace plimb::tesk::fakes
