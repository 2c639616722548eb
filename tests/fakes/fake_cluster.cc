/*
 * Builds the peers in the constructor, brings them up in Start, then steers them by pushing roles
 * and slot views into the masters. Addresses and ports are read from the peers, which listen on
 * ephemeral ports, so SetLeader, MasterAddressList and PublishSlots belong after the peers have
 * started. The view published last is kept in view_ and supplies the next version number.
 */
#include "fakes/fake_cluster.h"

#include <sstream>

namespace plimb::tesk::fakes {

FakeCluster::FakeCluster(const Options& options) : options_(options) {
  for (int i = 0; i < options_.masters; ++i) masters_.push_back(std::make_unique<FakeKvMaster>());
  for (int i = 0; i < options_.index_servers; ++i) {
    index_servers_.push_back(std::make_unique<FakeIndexServer>());
  }
}

FakeCluster::~FakeCluster() = default;

int FakeCluster::Start() {
  for (auto& master : masters_) {
    if (master->Start() != 0) return -1;
  }
  for (auto& server : index_servers_) {
    if (server->Start() != 0) return -1;
  }
  if (!masters_.empty()) SetLeader(0);
  std::vector<std::vector<int32_t>> slots(index_servers_.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    for (int32_t k = 0; k < options_.slots_per_server; ++k) {
      // With 4 slots per server, server 0 gets slots 0 to 3 and server 1 gets 4 to 7, so no slot
      // has two owners.
      slots[i].push_back(static_cast<int32_t>(i) * options_.slots_per_server + k);
    }
  }
  PublishSlots(slots);
  return 0;
}

std::string FakeCluster::MasterAddressList() const {
  std::string list;
  for (const auto& master : masters_) {
    if (!list.empty()) list += ",";
    list += master->address();
  }
  return list;
}

std::string FakeCluster::ClientConfig(int connect_timeout_ms, int timeout_ms) const {
  std::ostringstream text;
  text << "[global]\n"
       << "km_addr_list = " << MasterAddressList() << "\n"
       << "connect_timeout_ms = " << connect_timeout_ms << "\n"
       << "timeout_ms = " << timeout_ms << "\n";
  return text.str();
}

void FakeCluster::SetLeader(int i) {
  // An index out of range throws here, before any master has changed its role.
  const std::string leader = masters_.at(i)->address();
  for (int k = 0; k < master_count(); ++k) {
    if (k == i) {
      masters_[k]->BecomeLeader();
    } else {
      masters_[k]->FollowLeader(leader);
    }
  }
}

void FakeCluster::PublishView(const SlotView& view) {
  view_ = view;
  for (auto& master : masters_) master->SetView(view_);
}

void FakeCluster::PublishSlots(const std::vector<std::vector<int32_t>>& slots_by_server) {
  SlotView view;
  // Counts on from whatever PublishView stored last: after a view of version 9 the next one is 10.
  view.version = view_.version + 1;
  view.all_slots_num = options_.all_slots_num;
  for (size_t i = 0; i < index_servers_.size(); ++i) {
    SlotView::Server server;
    server.port = index_servers_[i]->port();
    if (i < slots_by_server.size()) server.slots = slots_by_server[i];
    view.servers.push_back(std::move(server));
  }
  PublishView(view);
}

}  // namespace plimb::tesk::fakes
