/*
 * Plays one master of a group: two RPC services answer from a single State block that holds the
 * role, the known leader and the slot view. The test-facing setters change that block under its
 * mutex, and handlers on transport threads read it through small accessors that lock, copy and
 * release. In both handlers a scripted fault comes first, then the leadership check, then the real
 * answer. Nothing here talks to other masters, so a test has to set the roles of a group
 * consistently.
 */
#include "fakes/fake_kv_master.h"

#include <arpa/inet.h>

#include <mutex>
#include <utility>

#include "common/error_code.h"
#include "kv/kvmaster/proto/slotmasterrpc.pb.h"

namespace plimb::tesk::fakes {

namespace {

constexpr int32_t kNotLeader = error::KM_CURRENT_KVMASTER_NOT_LEADER;

// Splits "ip:port" into the two numeric fields of the message. The address is the raw s_addr
// value, the same form that inet_addr produces for the slot view entries.
void FillHost(const std::string& address, slotmasterpb::Host* host) {
  rpc::EndPoint point;
  rpc::str2endpoint(address, &point);
  host->set_addr(point.ip.s_addr);
  host->set_port(point.port);
}

void SetError(const Fault& fault, slotmasterpb::ResponseHeader* header) {
  header->mutable_err()->set_code(fault.code);
  header->mutable_err()->set_msg(fault.message);
}

}  // namespace

// Shared ownership between the master and its two services keeps this block alive until the last
// of them is gone.
struct FakeKvMaster::State {
  explicit State(FakePeer* peer) : peer(peer) {}

  // The peer's server and faults; they outlive the handlers (the peer joins
  // its server before they go).
  FakePeer* const peer;
  std::mutex mu;             // guards the fields below
  // A new master starts as leader, so a single one answers views without any call to BecomeLeader.
  enum class Role { kLeader, kFollower, kNoLeader } role = Role::kLeader;
  std::string leader;  // kFollower: the leader's "ip:port"
  SlotView view;

  // The leader's address as this master knows it; "" when it knows none.
  std::string KnownLeader() {
    std::lock_guard<std::mutex> lock(mu);
    switch (role) {
      case Role::kLeader:
        // A leader's own address is asked of the peer at each call and not stored, which is why
        // the leader field can stay empty in this role.
        return peer->address();
      case Role::kFollower:
        return leader;
      case Role::kNoLeader:
        break;
    }
    return std::string();
  }

  bool IsLeader() {
    std::lock_guard<std::mutex> lock(mu);
    return role == Role::kLeader;
  }

  // Returns a copy, so the handler can walk the servers and slots without holding the mutex while
  // a test replaces the view.
  SlotView View() {
    std::lock_guard<std::mutex> lock(mu);
    return view;
  }
};

namespace {

class ClusterService final : public slotmasterpb::KMClusterService {
 public:
  explicit ClusterService(std::shared_ptr<FakeKvMaster::State> state) : state_(std::move(state)) {}

  void QueryLeader(google::protobuf::RpcController* cntl, const slotmasterpb::QueryLeaderRequest*,
                   slotmasterpb::QueryLeaderResponse* response,
                   google::protobuf::Closure* done) override {
    const Fault fault = state_->peer->BeginCall(FakeKvMaster::kQueryLeader);
    const std::string leader = state_->KnownLeader();
    if (fault.code != 0) {
      SetError(fault, response->mutable_header());
    } else if (leader.empty()) {
      // Reached when no leader is known, as after ForgetLeader. A follower does not come here: it
      // names its leader and reports no error.
      SetError(Fault{kNotLeader, "current kvmaster is not leader"}, response->mutable_header());
    } else {
      FillHost(leader, response->mutable_km_leader());
    }
    state_->peer->Finish(fault, done);
  }

 private:
  const std::shared_ptr<FakeKvMaster::State> state_;
};

class DiscoveryService final : public slotmasterpb::DiscoveryService {
 public:
  explicit DiscoveryService(std::shared_ptr<FakeKvMaster::State> state)
      : state_(std::move(state)) {}

  void GetIndexServerSlotsView(google::protobuf::RpcController* cntl,
                               const slotmasterpb::GetIndexServerSlotsViewRequest*,
                               slotmasterpb::GetIndexServerSlotsViewResponse* response,
                               google::protobuf::Closure* done) override {
    const Fault fault = state_->peer->BeginCall(FakeKvMaster::kGetIndexServerSlotsView);
    const bool leader = state_->IsLeader();
    if (fault.code != 0) {
      SetError(fault, response->mutable_header());
    } else if (!leader) {
      SetError(Fault{kNotLeader, "current kvmaster is not leader"}, response->mutable_header());
      const std::string known = state_->KnownLeader();
      if (!known.empty()) FillHost(known, response->mutable_header()->mutable_new_leader());
    } else {
      const SlotView view = state_->View();
      response->set_view_version(view.version);
      response->set_all_slots_num(view.all_slots_num);
      for (const SlotView::Server& server : view.servers) {
        slotmasterpb::SlotServerSlotsPb* entry = response->add_indexservers_slots();
        // A server without a host still gets its entry and its slots, which lets a test present a
        // view whose host field is absent.
        if (server.has_host) {
          entry->mutable_host()->set_addr(inet_addr(server.ip.c_str()));
          entry->mutable_host()->set_port(server.port);
        }
        for (int32_t slot : server.slots) entry->add_slot_sn(slot);
      }
    }
    state_->peer->Finish(fault, done);
  }

 private:
  const std::shared_ptr<FakeKvMaster::State> state_;
};

}  // namespace

FakeKvMaster::FakeKvMaster() : state_(std::make_shared<State>(this)) {
  AddService(std::make_unique<ClusterService>(state_));
  AddService(std::make_unique<DiscoveryService>(state_));
}

FakeKvMaster::~FakeKvMaster() = default;

void FakeKvMaster::BecomeLeader() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->role = State::Role::kLeader;
  // Dropping the old address keeps the field meaningful for followers alone.
  state_->leader.clear();
}

void FakeKvMaster::FollowLeader(const std::string& leader) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->role = State::Role::kFollower;
  state_->leader = leader;
}

void FakeKvMaster::ForgetLeader() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->role = State::Role::kNoLeader;
  state_->leader.clear();
}

bool FakeKvMaster::IsLeader() const { return state_->IsLeader(); }

void FakeKvMaster::SetView(const SlotView& view) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->view = view;
}

SlotView FakeKvMaster::view() const { return state_->View(); }

}  // namespace plimb::tesk::fakes
