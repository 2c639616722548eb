/*
 * Finds the leader among the configured masters, opens a channel to it and keeps the slot routing
 * in step with the views it reports. Init parses the address list and calls InitKvMasterChannel,
 * which queries the usable masters in parallel and waits on a LeaderDiscovery that their answers
 * fill in. UpdateRouter fetches a view over the resulting stub, so a leader channel must have been
 * set up before. A failed fetch or a not-leader answer clears channel_ready_, and the next
 * InitKvMasterChannel then searches again. Key lookups read the router through an atomically
 * published pointer.
 */
#include "common/coordinator/tesk_client/km_master_stub.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "common/host_address.h"
#include "common/rpc/closure.h"
#include "common/rpc/endpoint.h"
#include "kv/kvmaster/proto/slotmasterrpc.pb.h"
#include "tesk_log/outside_text.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::teskclient {

namespace {

constexpr int32_t kNotLeaderCode = error::KM_CURRENT_KVMASTER_NOT_LEADER;

}  // namespace

// Lock order: leader_mu and wait_mu are never held together.
struct LeaderDiscovery {
  // The waiter holds it for its test-and-wait loop; every change the waiter
  // tests (leader_found, pending) is notified under it, so none is missed.
  std::mutex wait_mu;
  std::mutex leader_mu;  // guards the leader test-and-set and `leader`
  std::condition_variable cv;
  // QueryLeader calls issued and not yet completed, over all runs.
  std::atomic<int32_t> pending{0};
  // A leader has been set in the current run.
  std::atomic<bool> leader_found{false};
  // Set once by Abort: no discovery waits any more. Written under wait_mu.
  std::atomic<bool> aborted{false};
  std::string leader;  // guarded by leader_mu

  void Notify() {
    std::lock_guard<std::mutex> lock(wait_mu);
    cv.notify_one();
  }

  // The first offer of a run wins.
  void SetLeader(std::string offered) {
    // A unique_lock, so that leader_mu can be let go before Notify takes wait_mu. The text is
    // copied first because the log line runs without the lock.
    std::unique_lock<std::mutex> lock(leader_mu);
    if (!leader_found.load(std::memory_order_acquire)) {
      leader = std::move(offered);
      leader_found.store(true, std::memory_order_release);
      const std::string set = leader;
      lock.unlock();
      TESK_LOG(indexclient_logger, info) << "set kvmaster leader success, kvmaster leader=" << set;
      Notify();
    } else {
      TESK_LOG(indexclient_logger, info)
          << "KVMaster Leader result=" << offered << ", but Leader=" << leader
          << " has been found and set earlier.";
    }
  }

  // Returns a copy, since a later run may overwrite the member. A new run clears leader_found but
  // not this text, so the former leader is returned until another is set.
  std::string Leader() {
    std::lock_guard<std::mutex> lock(leader_mu);
    return leader;
  }
};

// The address is written even when the port is out of range, and ApplySlotsView still routes and
// logs it then. Port 70000 gives false and a text ending in ":70000".
bool HostToAddress(const slotmasterpb::Host& host, std::string* address) {
  *address = common::InAddrToStr(host.addr()) + ":" + std::to_string(host.port());
  return host.port() >= 1 && host.port() <= 65535;
}

std::vector<std::string> ParseMasterAddressList(const std::string& text) {
  std::string rest = text;
  if (rest.find("ip") != std::string::npos) rest.erase(0, std::min<size_t>(5, rest.size()));
  std::vector<std::string> items;
  size_t begin = 0;
  for (;;) {
    const size_t end = rest.find_first_of(",;", begin);
    items.push_back(rest.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return items;
}

// "m1:8080" passes; "m1:0", ":8080" and "m_1:8080" do not. The last colon splits host from port,
// so a host with a colon of its own fails in the character loop.
bool CanBeMasterAddress(const std::string& item) {
  const size_t first = item.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return false;
  const std::string text = item.substr(first, item.find_last_not_of(" \t\r\n") - first + 1);
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  const std::string port = text.substr(colon + 1);
  // At most five digits reach stoi, so the largest value is 99999 and the conversion cannot throw.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int number = std::stoi(port);
  if (number < 1 || number > 65535) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool name_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!name_char) return false;
  }
  return true;
}

// Completes one QueryLeader call. It owns the controller, the response and the service stub, and
// the guards free them on every path. The discovery state comes as a shared pointer because an
// answer may arrive after the waiter gave up or the KmMasterStub is gone. Failures are only
// logged, since another master may still name the leader.
void HandleQueryLeader(rpc::Controller* cntl, slotmasterpb::QueryLeaderResponse* response,
                       std::shared_ptr<LeaderDiscovery> discovery,
                       slotmasterpb::KMClusterService_Stub* service_stub,
                       const std::string& master) {
  std::unique_ptr<rpc::Controller> cntl_guard(cntl);
  std::unique_ptr<slotmasterpb::QueryLeaderResponse> response_guard(response);
  std::unique_ptr<slotmasterpb::KMClusterService_Stub> stub_guard(service_stub);
  if (cntl->Failed()) {
    // The transport's text need not name the peer ("[E22]unknown frame
    // magic"): with several masters, the record must.
    TESK_LOG(indexclient_logger, error) << "Query kvmaster leader failed,"
                                        << logger::Outside(cntl->ErrorText()) << ", kvmaster "
                                        << logger::Outside(master);
  } else {
    TESK_LOG(indexclient_logger, info)
        << "Received query kvmaster leader response from " << rpc::endpoint2str(cntl->remote_side())
        << " to " << rpc::endpoint2str(cntl->local_side()) << " (attached=)"
        << " latency=" << cntl->latency_us() << "us";
    const auto& err = response->header().err();
    std::string leader;
    if (err.code() != 0) {
      TESK_LOG(indexclient_logger, error)
          << "Query kvmaster leader failed, code=" << err.code() << ", message="
          << logger::Outside(err.msg()) << ", kvmaster " << logger::Outside(master);
    } else if (!HostToAddress(response->km_leader(), &leader)) {
      TESK_LOG(indexclient_logger, error)
          << "Query kvmaster leader failed, invalid leader port=" << response->km_leader().port()
          << ", kvmaster " << logger::Outside(master);
    } else {
      discovery->SetLeader(std::move(leader));
    }
  }
  // Each issued query has to be counted down here, failed or not: pending spans all runs, so one
  // missed decrement would make every later search last until its deadline.
  discovery->pending.fetch_sub(1, std::memory_order_acq_rel);
  discovery->Notify();
}

KmMasterStub::KmMasterStub() : discovery_(std::make_shared<LeaderDiscovery>()) {}

KmMasterStub::~KmMasterStub() = default;

// The time-outs copied here serve the leader queries, the wait for them and the leader's channel.
// The parsed addresses stay after a failure, so InitKvMasterChannel can be called again.
common::Error KmMasterStub::Init(const std::string& addresses,
                                 const network::ManageChannelOption& option) {
  channel_options_.connect_timeout_ms = option.connect_timeout_ms;
  channel_options_.timeout_ms = option.timeout_ms;
  channel_options_.protocol = "baidu_std";
  master_addresses_ = ParseMasterAddressList(addresses);
  common::Error error = InitKvMasterChannel();
  if (error.Code() != 0) {
    TESK_LOG(indexclient_logger, error) << "InitKvMasterChannel Failed, message:"
                                        << logger::Outside(error.Message());
  }
  return error;
}

// Returns the number of queries issued, not of answers; 0 tells the caller not to wait. Unusable
// addresses are skipped, so one bad entry does not stop the others.
int KmMasterStub::GetKvMasterLeader(const std::vector<std::string>& addresses,
                                    rpc::ChannelOptions options) {
  // Reset before the first query goes out, or a quick answer could be wiped. pending is left alone
  // because late answers of an earlier run still count it down.
  discovery_->leader_found.exchange(false, std::memory_order_acq_rel);
  int sent = 0;
  for (const std::string& address : addresses) {
    auto channel = std::make_unique<rpc::Channel>();
    // A port of 0 parses, but no query could ever reach it.
    const int rc = CanBeMasterAddress(address) ? channel->Init(address.c_str(), &options) : -1;
    if (rc != 0) {
      TESK_LOG(indexclient_logger, warning)
          << " init brpc channel for query kvmaster leader failed, error=" << rc
          << ", kvmaster ip port:" << logger::Outside(address);
      continue;
    }
    ++sent;
    // Counted before the call is issued, because its completion may run and count down before
    // QueryLeader returns.
    discovery_->pending.fetch_add(1, std::memory_order_acq_rel);
    auto* cntl = new rpc::Controller();
    cntl->set_timeout_ms(options.timeout_ms);
    auto* response = new slotmasterpb::QueryLeaderResponse();
    // The service stub owns the query's channel; the completion deletes both.
    auto* service_stub = new slotmasterpb::KMClusterService_Stub(
        channel.release(), google::protobuf::Service::STUB_OWNS_CHANNEL);
    slotmasterpb::QueryLeaderRequest request;
    service_stub->QueryLeader(cntl, &request, response,
                              rpc::NewCallback(&HandleQueryLeader, cntl, response, discovery_,
                                               service_stub, address));
    TESK_LOG(indexclient_logger, info) << " send master queryleader request to "
                                       << logger::Outside(address);
  }
  TESK_LOG(indexclient_logger, info)
      << " send master leader query request to count=" << sent << " masters";
  return sent;
}

void KmMasterStub::SetLeader(std::string leader) { discovery_->SetLeader(std::move(leader)); }

std::string KmMasterStub::leader_address() const { return discovery_->Leader(); }

// Ends a running wait early. The flag is not cleared again, so a later InitKvMasterChannel without
// a ready channel fails without asking any master.
void KmMasterStub::Abort() {
  {
    std::lock_guard<std::mutex> lock(discovery_->wait_mu);
    discovery_->aborted.store(true, std::memory_order_release);
  }
  discovery_->cv.notify_all();
}

// Does nothing while channel_ready_ is set. Otherwise each failing path leaves the flag unset, so
// a later call searches afresh.
common::Error KmMasterStub::InitKvMasterChannel() {
  if (channel_ready_.load(std::memory_order_acquire)) return common::Error();
  const auto aborted = [this] { return discovery_->aborted.load(std::memory_order_acquire); };
  // No query sent (no address can work): no answer can come, nothing to wait for.
  if (!aborted() && GetKvMasterLeader(master_addresses_, channel_options_) > 0) {
    // The wait is a tenth longer than one query's time-out, which lets timed-out queries still
    // report: 500 ms gives 550 ms. The steady clock keeps changes of the system time from moving
    // the deadline.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(static_cast<int64_t>(channel_options_.timeout_ms * 1.1));
    std::unique_lock<std::mutex> lock(discovery_->wait_mu);
    // A known leader alone does not end the wait: all queries must have completed too, so a silent
    // master delays it until that query times out. The flags are read again below, so a leader
    // found by the deadline is used even with queries pending.
    discovery_->cv.wait_until(lock, deadline, [&] {
      return aborted() || (discovery_->leader_found.load(std::memory_order_acquire) &&
                           discovery_->pending.load(std::memory_order_acquire) == 0);
    });
  }
  if (aborted()) {
    TESK_LOG(indexclient_logger, info) << "kvmaster leader wait ended: the client is closing";
    return common::Error(error::KM_GET_KVMASTER_LEADER_FAILED);
  }
  if (discovery_->leader_found.load(std::memory_order_acquire)) {
    const std::string leader = discovery_->Leader();
    // Copied so that pooled connections apply to the leader's channel alone, not to the queries of
    // a later search.
    rpc::ChannelOptions options = channel_options_;
    options.connection_type = rpc::CONNECTION_TYPE_POOLED;
    auto channel = std::make_shared<rpc::Channel>();
    const int rc = channel->Init(leader.c_str(), &options);
    if (rc != 0) {
      TESK_LOG(kc_logger, fatal)
          << "init brpc stream channel for kvmaster discovery service failed, error=" << rc
          << ", kvmaster leader ip port:" << leader;
      return common::Error(rc);
    }
    TESK_LOG(indexclient_logger, info)
        << " init brpc stream channel for km discovery service succeeded, kvmaster leader:" << leader;
    // The old stub may still point at the old channel: replace the stub first.
    discovery_stub_ = std::make_shared<slotmasterpb::DiscoveryService_Stub>(channel.get());
    leader_channel_ = std::move(channel);
    // Set last, with release order, so a thread that reads true also sees the stub and the
    // channel.
    channel_ready_.store(true, std::memory_order_release);
    return common::Error();
  }
  std::string masters;
  for (const std::string& address : master_addresses_) masters += address + " ";
  TESK_LOG(indexclient_logger, error)
      << "kvmaster leader not found,  timeous_ms:" << channel_options_.timeout_ms
      << ", connect_timeous_ms:" << channel_options_.connect_timeout_ms
      << ", km_add_list:" << logger::Outside(masters);
  return common::Error(error::KM_GET_KVMASTER_LEADER_FAILED);
}

// Answers kNoSlot until the first view has created the router. The acquire load pairs with the
// release store in UpdateRouter, so a reader sees a fully built router.
int32_t KmMasterStub::GetSlotByKey(const std::string& key) const {
  const router::ShardRouter* router = published_router_.load(std::memory_order_acquire);
  return router == nullptr ? router::ShardRouter::kNoSlot : router->GetSlotByKey(key);
}

// With the router at version 7, a view of version 7 changes nothing, 6 is logged and ignored, and
// 8 is applied; all three return success.
common::Error KmMasterStub::UpdateRouter() {
  slotmasterpb::GetIndexServerSlotsViewResponse response;
  const common::Error error = FetchSlotsView(&response);
  if (error.Code() != 0) return error;
  // Only the first view sets the number of slots. Later ones change this same router in place,
  // which keeps the published pointer valid.
  if (!router_) {
    TESK_LOG(indexclient_logger, debug) << "New Init router";
    router_ = std::make_unique<router::ShardRouter>(0, response.all_slots_num());
    published_router_.store(router_.get(), std::memory_order_release);
  }
  const int64_t old_version = router_->GetViewVersion();
  const int64_t new_version = response.view_version();
  TESK_LOG(indexclient_logger, info)
      << "old_view_version=" << old_version << " new_view_version= " << new_version;
  if (old_version == new_version) return common::Error();
  if (old_version > new_version) {
    TESK_LOG(indexclient_logger, error)
        << "new_view_version is smaller than old_view_version, "
        << "this TESK cluster may re-deploy, client have to restart";
    return common::Error();
  }
  TESK_LOG(indexclient_logger, info)
      << "view version update from " << old_version << " to " << new_version;
  ApplySlotsView(response);
  // Recorded after the slots, since an equal version makes UpdateRouter skip the table: set too
  // early, it would vouch for slots not yet filled in.
  router_->SetViewVersion(static_cast<int32_t>(new_version));
  view_version_.store(new_version, std::memory_order_relaxed);
  return common::Error();
}

// The null closure makes the call synchronous. A transport failure and a not-leader answer both
// clear channel_ready_, because the leader has to be found again; other error codes keep the
// channel. Needs discovery_stub_, which InitKvMasterChannel sets.
common::Error KmMasterStub::FetchSlotsView(
    slotmasterpb::GetIndexServerSlotsViewResponse* response) {
  slotmasterpb::GetIndexServerSlotsViewRequest request;
  request.mutable_indexclient()->set_addr(0);
  request.mutable_indexclient()->set_port(0);
  rpc::Controller cntl;
  discovery_stub_->GetIndexServerSlotsView(&cntl, &request, response, nullptr);
  const std::string remote = rpc::endpoint2str(cntl.remote_side());
  const std::string local = rpc::endpoint2str(cntl.local_side());
  if (cntl.Failed()) {
    channel_ready_.exchange(false, std::memory_order_acq_rel);
    TESK_LOG(indexclient_logger, error) << " get all shards view cntl failed,"
                                        << logger::Outside(cntl.ErrorText())
                                        << ", remote: " << remote << ", local: " << local;
    return common::Error(cntl.ErrorCode(), cntl.ErrorText().c_str());
  }
  const auto& err = response->header().err();
  if (err.code() == kNotLeaderCode) {
    channel_ready_.exchange(false, std::memory_order_acq_rel);
    TESK_LOG(indexclient_logger, error) << " curr master isn't leader, error=" << err.code()
                                        << ", remote: " << remote << ", local: " << local;
    return common::Error(err.code(), err.msg().c_str());
  }
  TESK_LOG(indexclient_logger, info)
      << "Received response from kvmaster:" << remote << " to " << local << " (attached=)"
      << " latency=" << cntl.latency_us() << "us" << ", get all shards view success."
      << " new_version=" << response->view_version();
  // Before the first view there is no router, and the log shows -1 as the old version.
  if (err.code() != 0) {
    TESK_LOG(indexclient_logger, warning)
        << " get all slots view failed, error: " << err.code()
        << ", old version: " << (router_ ? router_->GetViewVersion() : -1)
        << ", new version: " << response->view_version() << ", remote: " << remote
        << ", local: " << local;
    return common::Error(err.code(), err.msg().c_str());
  }
  return common::Error();
}

// Replaces the whole table rather than merging, so servers missing from the new view disappear.
// Needs router_, which UpdateRouter creates first.
void KmMasterStub::ApplySlotsView(const slotmasterpb::GetIndexServerSlotsViewResponse& response) {
  router_->ClearSlots();
  index_servers_.clear();
  int32_t first_shard = router::ShardRouter::kNoSlot;
  for (const auto& entry : response.indexservers_slots()) {
    std::string address;
    if (HostToAddress(entry.host(), &address)) {
      index_servers_.push_back(address);
    } else {
      // No stub is made for an address that is no port (it would reach a
      // truncated one): its slots are routed and count for the first slot as
      // the master announced them, and requests to them find no channel.
      TESK_LOG(indexclient_logger, error)
          << "indexserver with invalid port=" << entry.host().port() << " gets no stub, address: "
          << logger::Outside(address) << ", shards: count=" << entry.slot_sn_size();
    }
    std::string slots;
    for (int32_t slot : entry.slot_sn()) {
      slots += std::to_string(slot) + ", ";
      router_->SetSlot(slot, address);
      first_shard = std::min(first_shard, slot);
    }
    TESK_LOG(indexclient_logger, info)
        << "indexserver: " << logger::Outside(address) << " shards: count=" << entry.slot_sn_size()
        << " sn array=[" << slots << "]" << " first_shard = " << first_shard;
  }
}

// Fails until UpdateRouter has made a router and leaves `server` untouched then; afterwards the
// router's own code is passed on in the Error.
common::Error KmMasterStub::GetSingleSlotView(int32_t slot, std::string* server) {
  if (!router_) return common::Error(error::KC_CANNOT_INIT_KVCLIENT_SUCCESS);
  return common::Error(router_->GetServerBySlot(slot, server));
}

// The first argument is ignored. The caller's map is its own, so later views do not change it, and
// `count` is the number of entries in it. Without a router no output is written.
common::Error KmMasterStub::GetAllSlotsView(int64_t /*unused*/, int64_t* view_version,
                                            int32_t* count,
                                            std::unordered_map<int, std::string>& table) {
  if (!router_) return common::Error(error::KC_CANNOT_INIT_KVCLIENT_SUCCESS);
  table = router_->slot_table();
  *count = static_cast<int32_t>(table.size());
  *view_version = router_->GetViewVersion();
  return common::Error();
}

}  // namespace plimb::tesk::common::coordinator::teskclient
