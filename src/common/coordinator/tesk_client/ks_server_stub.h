// KsServerStub: the native back end's link to one index server.
//
// It owns the two channels to the server: the io channel (key-value calls,
// and the cancel, list and notify calls of key watches) and the stream
// channel (watch registrations and their streams; connection group
// "stream_channel", single connections, never pooled). Through a
// ShardDiscoveryService stub on the io channel it keeps a copy of the
// server's slot-to-sub-queue map and its version.
//
// Threads: Init, UpdateShardSubQueueMap and UpdateSlotSubqueue run only on
// the routing refresh's thread, one refresh at a time; the channels are set
// by Init before the stub is published, so afterwards any thread may copy
// them (io_channel(), stream_channel()).
//
// Ownership: shared, by the service stub's tables; request paths hold the
// channels, which may outlive the stub.
#pragma once

#include <google/protobuf/map.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/coordinator/tesk_client/kc_options.h"
#include "common/error.h"
#include "common/rpc/channel.h"

namespace indexserverpb {
class ShardDiscoveryService_Stub;
}  // namespace indexserverpb

namespace plimb::tesk::common::coordinator::teskclient {

// The connection group of the index servers' stream channels.
inline constexpr char kStreamChannelGroup[] = "stream_channel";

class KsServerStub {
 public:
  // Data channel types.
  static constexpr int32_t kDataChannelRdma = 1;
  static constexpr int32_t kDataChannelBrpc = 3;
  // Largest sub-queue map accepted.
  static constexpr size_t kMaxSubqueueEntries = 65536;

  // A stub for the index server at `server_address` ("ip:port"), map
  // version -1, no channels yet.
  explicit KsServerStub(std::string server_address, int32_t data_channel_type = kDataChannelBrpc);
  ~KsServerStub();
  KsServerStub(const KsServerStub&) = delete;
  KsServerStub& operator=(const KsServerStub&) = delete;

  // Opens both channels with the options' time-outs, creates the discovery
  // stub and fetches the sub-queue map. Blocks for the call. An error leaves
  // the stub unusable (the refresh drops it).
  common::Error Init(const kv::kc::Options& options);

  // Asks the server for its sub-queue map and applies it when its version is
  // newer than the stub's. Blocks for the call.
  common::Error UpdateShardSubQueueMap();

  // Replaces the sub-queue table and its version; a map of more than
  // kMaxSubqueueEntries entries is refused (error record, nothing changes).
  void UpdateSlotSubqueue(const google::protobuf::Map<int32_t, uint32_t>& map, int32_t version);

  // The table for log records: ", [seq: n, slot_sn: s, sub_queue: q] " per
  // entry, numbered from 1; "" when empty or too large.
  std::string export_slot_subqueue_map() const;

  const std::string& server_address() const { return server_address_; }
  // Empty before Init. Any thread once the stub is published.
  std::shared_ptr<rpc::Channel> io_channel() const { return io_channel_; }
  std::shared_ptr<rpc::Channel> stream_channel() const { return stream_channel_; }
  // Refresh thread only.
  int64_t map_version() const { return map_version_; }
  const std::unordered_map<int64_t, int32_t>& slot_subqueue_map() const { return subqueue_map_; }

 private:
  std::shared_ptr<indexserverpb::ShardDiscoveryService_Stub> discovery_stub_;
  const std::string server_address_;
  std::shared_ptr<rpc::Channel> io_channel_;
  std::shared_ptr<rpc::Channel> stream_channel_;
  std::unordered_map<int64_t, int32_t> subqueue_map_;  // slot -> sub-queue
  int64_t map_version_ = -1;
  const int32_t data_channel_type_;
};

}  // namespace plimb::tesk::common::coordinator::teskclient
