// FakeCluster: a fixture that owns several fake key-value masters, several
// fake index servers and one current slot view, all on 127.0.0.1.
//
// Start starts every peer, makes master 0 the leader (the others follow it)
// and publishes a first view (version 1) that gives every index server an
// equal run of the slots 0..slots_per_server*index_servers-1. Views are
// published to every master; the leader answers them.
//
// Threads: the fixture's own members from one thread (the test's); the peers
// serve on the transport's threads. Depends only on the library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_index_server.h"
#include "fakes/fake_kv_master.h"
#include "fakes/slot_view.h"

namespace plimb::tesk::fakes {

class FakeCluster {
 public:
  struct Options {
    int masters = 1;
    int index_servers = 1;
    int32_t slots_per_server = 4;
    int32_t all_slots_num = 16384;
  };

  FakeCluster() : FakeCluster(Options()) {}
  explicit FakeCluster(const Options& options);
  ~FakeCluster();
  FakeCluster(const FakeCluster&) = delete;
  FakeCluster& operator=(const FakeCluster&) = delete;

  // Starts every peer and publishes the first view. Returns 0 or -1.
  int Start();

  FakeKvMaster& master(int i) { return *masters_.at(i); }
  FakeIndexServer& index_server(int i) { return *index_servers_.at(i); }
  int master_count() const { return static_cast<int>(masters_.size()); }
  int index_server_count() const { return static_cast<int>(index_servers_.size()); }

  // The masters' addresses joined by ',': the client's km_addr_list.
  std::string MasterAddressList() const;
  // A main configuration file for a client of this cluster: km_addr_list
  // and the two channel time-outs, in section "global" (every reader's).
  std::string ClientConfig(int connect_timeout_ms = 500, int timeout_ms = 1000) const;

  // Makes master `i` the leader and the others follow it.
  void SetLeader(int i);

  // The current view.
  const SlotView& view() const { return view_; }
  // Publishes `view` as is (any version) to every master.
  void PublishView(const SlotView& view);
  // Publishes a view one version newer in which index server i holds
  // slots_by_server[i] (servers beyond the list hold none).
  void PublishSlots(const std::vector<std::vector<int32_t>>& slots_by_server);

 private:
  const Options options_;
  std::vector<std::unique_ptr<FakeKvMaster>> masters_;
  std::vector<std::unique_ptr<FakeIndexServer>> index_servers_;
  SlotView view_;
};

}  // namespace plimb::tesk::fakes
