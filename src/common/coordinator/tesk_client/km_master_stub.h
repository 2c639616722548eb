// KmMasterStub: the native back end's link to the key-value master cluster.
//
// It keeps the configured master addresses, finds the leader by sending
// QueryLeader to every master at once (the first answer wins), opens one
// pooled channel to the leader with a DiscoveryService stub on it, and owns
// the slot router that UpdateRouter fills from the leader's slot view.
//
// Threads: Init runs on the thread that builds the client; afterwards
// InitKvMasterChannel, UpdateRouter and the slot-view accessors run on the
// routing refresh's thread, one at a time (never concurrently with each
// other). The QueryLeader completions run on RPC worker threads; they share
// only the discovery state (LeaderDiscovery), which they co-own, so a stub
// may be destroyed while queries are still in flight. view_version() and
// GetSlotByKey() may be read, and Abort called, by any thread at any time.
//
// Ownership: the TeskServiceStub owns its one KmMasterStub exclusively.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/coordinator/tesk_client/kc_options.h"
#include "common/error.h"
#include "common/rpc/channel.h"
#include "common/rpc/controller.h"
#include "common/shard_router.h"

namespace slotmasterpb {
class DiscoveryService_Stub;
class GetIndexServerSlotsViewResponse;
class Host;
class KMClusterService_Stub;
class QueryLeaderResponse;
}  // namespace slotmasterpb

namespace plimb::tesk::common::coordinator::teskclient {

// The state of leader discovery that QueryLeader completions touch; shared
// by the stub and every query in flight.
struct LeaderDiscovery;

// Writes "ip:port" of a Host: the dotted IPv4 text of `addr` (network byte
// order), a colon and `port` in decimal, whatever its value. Returns whether
// the port is usable (1..65535). An absent host reads as "0.0.0.0:0".
bool HostToAddress(const slotmasterpb::Host& host, std::string* address);

// The master address list of an address text: when the text contains "ip",
// its first five characters (all of a shorter text) are dropped; the rest is
// split at every ',' and ';', empty items kept.
std::vector<std::string> ParseMasterAddressList(const std::string& text);

// Whether an item of that list can ever be a master's address, by its form
// alone: "host:port" (blanks around it aside), the host an IPv4 address or a
// name of letters, digits, '.' and '-', the port from 1 to 65535. An empty
// item, "not an address" or a port of 0 or 99999 can never work.
bool CanBeMasterAddress(const std::string& item);

class KmMasterStub {
 public:
  KmMasterStub();
  ~KmMasterStub();
  KmMasterStub(const KmMasterStub&) = delete;
  KmMasterStub& operator=(const KmMasterStub&) = delete;

  // Keeps the time-outs, parses the master address list and finds the
  // leader (InitKvMasterChannel). Returns its error.
  common::Error Init(const std::string& addresses, const network::ManageChannelOption& option);

  // Starts one discovery run: QueryLeader to every address at once (an
  // address that CanBeMasterAddress refuses, or whose channel cannot be
  // opened, is skipped with a warning). Returns at once with the number of
  // queries sent; the answers arrive on RPC worker threads.
  int GetKvMasterLeader(const std::vector<std::string>& addresses, rpc::ChannelOptions options);

  // Offers `leader` to the current discovery run; the first offer wins.
  void SetLeader(std::string leader);

  // Makes the leader channel usable: when it is not, runs a discovery and
  // waits for it up to 1.1 x timeout_ms, then opens the pooled channel to the
  // leader. -13213 when no master named a leader in time, or at once once
  // Abort has run. Blocks.
  common::Error InitKvMasterChannel();

  // Ends a leader wait under way and makes every later InitKvMasterChannel
  // that finds the channel unusable fail at once, sending nothing: the
  // owner is closing. Any thread; idempotent.
  void Abort();

  // Fetches the leader's slot view and applies it when it is newer than the
  // router's. Blocks for the call. Clears channel readiness when the call
  // fails or the master is not the leader (-13212).
  // REQUIRES: InitKvMasterChannel succeeded since readiness was last cleared.
  common::Error UpdateRouter();

  // The router's server for `slot`: code 0 and `*server` set, or -1. Without
  // a router: -13332.
  common::Error GetSingleSlotView(int32_t slot, std::string* server);
  // A copy of the router's slot table with its size and version. Without a
  // router: -13332. The first argument is not used.
  common::Error GetAllSlotsView(int64_t unused, int64_t* view_version, int32_t* count,
                                std::unordered_map<int, std::string>& table);

  // Version of the last slot view applied; 0 until then. Any thread.
  int64_t view_version() const { return view_version_.load(std::memory_order_relaxed); }
  // The router's first slot (ShardRouter::kNoSlot before the first view).
  // Any thread.
  int32_t GetSlotByKey(const std::string& key) const;
  // The router; null before the first slot view answer. It is created once,
  // during the first successful UpdateRouter, and never replaced.
  const router::ShardRouter* router() const { return router_.get(); }
  // The index servers of the last applied view, in view order, without those
  // whose port is unusable (their slots stay in the router's table, with no
  // server to make a stub for). Refresh thread.
  const std::vector<std::string>& index_servers() const { return index_servers_; }
  const std::vector<std::string>& master_addresses() const { return master_addresses_; }
  bool channel_ready() const { return channel_ready_.load(std::memory_order_acquire); }
  // The leader of the latest discovery run ("" before one found it).
  std::string leader_address() const;
  // The discovery state shared with the queries in flight: it expires once
  // the stub and every completion of its queries are gone.
  std::weak_ptr<const void> discovery_state() const { return discovery_; }

 private:
  // The steps of UpdateRouter. FetchSlotsView calls the leader and returns
  // the call's error, or the answer's (clearing readiness as UpdateRouter
  // says). ApplySlotsView fills the router's slots and index_servers_ from a
  // newer view.
  common::Error FetchSlotsView(slotmasterpb::GetIndexServerSlotsViewResponse* response);
  void ApplySlotsView(const slotmasterpb::GetIndexServerSlotsViewResponse& response);

  rpc::ChannelOptions channel_options_;          // baidu_std, the time-outs
  std::shared_ptr<rpc::Channel> leader_channel_;  // pooled, to the leader
  std::shared_ptr<slotmasterpb::DiscoveryService_Stub> discovery_stub_;
  std::vector<std::string> master_addresses_;
  const std::shared_ptr<LeaderDiscovery> discovery_;
  // Written by UpdateRouter, read by request threads.
  std::atomic<int64_t> view_version_{0};
  // The leader channel and discovery stub are usable.
  std::atomic<bool> channel_ready_{false};
  std::vector<std::string> index_servers_;
  std::unique_ptr<router::ShardRouter> router_;
  // router_ for threads other than the refresh's: set once, when created.
  std::atomic<const router::ShardRouter*> published_router_{nullptr};
};

// The completion of one QueryLeader call to `master` (its address as
// configured), on an RPC worker thread: offers the answer's leader to
// `discovery`, counts the query as completed, and deletes `cntl`, `response`
// and `service_stub`. Every failure record names `master`.
void HandleQueryLeader(rpc::Controller* cntl, slotmasterpb::QueryLeaderResponse* response,
                       std::shared_ptr<LeaderDiscovery> discovery,
                       slotmasterpb::KMClusterService_Stub* service_stub,
                       const std::string& master);

}  // namespace plimb::tesk::common::coordinator::teskclient
