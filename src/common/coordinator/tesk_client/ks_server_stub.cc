/*
 * Connects to one index server over two channels and mirrors its slot-to-sub-queue table. Init
 * opens both channels, puts the discovery stub on the io channel and makes the first fetch. Each
 * fetch sends the version held and passes a newer answer to UpdateSlotSubqueue, which changes
 * table and version together. No lock guards that pair, so fetches and readers of the table must
 * not overlap.
 */
#include "common/coordinator/tesk_client/ks_server_stub.h"

#include <utility>

#include "common/rpc/controller.h"
#include "common/rpc/endpoint.h"
#include "kv/indexserver/proto/indexserverrpc.pb.h"
#include "tesk_log/outside_text.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk::common::coordinator::teskclient {

KsServerStub::KsServerStub(std::string server_address, int32_t data_channel_type)
    : server_address_(std::move(server_address)), data_channel_type_(data_channel_type) {}

KsServerStub::~KsServerStub() = default;

common::Error KsServerStub::Init(const kv::kc::Options& options) {
  rpc::ChannelOptions io_options;
  io_options.connect_timeout_ms = options.channel_option.connect_timeout_ms;
  io_options.timeout_ms = options.channel_option.timeout_ms;
  io_channel_ = std::make_shared<rpc::Channel>();
  int rc = io_channel_->Init(server_address_.c_str(), &io_options);
  if (rc != 0) {
    TESK_LOG(indexclient_logger, error) << "Failed to init brpc channel";
    return common::Error(rc);
  }

  // Streams ride single connections of their own group, apart from the
  // key-value calls.
  rpc::ChannelOptions stream_options = io_options;
  // The copied options carry the time-outs over. brpc streams need baidu_std, and without a
  // separate group brpc could share one connection between two channels to the same address.
  stream_options.protocol = "baidu_std";
  stream_options.connection_group = kStreamChannelGroup;
  stream_channel_ = std::make_shared<rpc::Channel>();
  rc = stream_channel_->Init(server_address_.c_str(), &stream_options);
  if (rc != 0) {
    TESK_LOG(indexclient_logger, error) << "Failed to init brpc stream channel";
    return common::Error(rc);
  }

  // Type 1 ends here, before a discovery stub exists, so no fetch may follow. Type 3 only adds a
  // log record.
  if (data_channel_type_ == kDataChannelRdma) {
    TESK_LOG(indexclient_logger, error) << " Data channel type is rdma, not support now";
    return common::Error(error::NET_NO_SUPPORT_NETWORK_TYPE);
  }
  if (data_channel_type_ == kDataChannelBrpc) {
    TESK_LOG(indexclient_logger, info) << " Data channel type is brpc";
  }
  // The generated stub borrows the raw channel pointer, so io_channel_ must stay in place for as
  // long as calls go through the stub.
  discovery_stub_ = std::make_shared<indexserverpb::ShardDiscoveryService_Stub>(io_channel_.get());
  // The version is still -1 here, so a first answer of version 0 or higher counts as newer. A
  // failed fetch becomes Init's result although both channels are open.
  common::Error error = UpdateShardSubQueueMap();
  if (error.Code() != 0) {
    TESK_LOG(indexclient_logger, error)
        << "Error update shard subqueue map, Message" << logger::Outside(error.Message());
  }
  return error;
}

common::Error KsServerStub::UpdateShardSubQueueMap() {
  indexserverpb::ShardSubQueueRequest request;
  request.set_view_version(map_version_);
  indexserverpb::ShardSubQueueResponse response;
  rpc::Controller cntl;
  // The null completion makes the call synchronous, which is why the request, response and
  // controller can live on the stack.
  discovery_stub_->GetShardSubqueueMap(&cntl, &request, &response, nullptr);
  const std::string remote = rpc::endpoint2str(cntl.remote_side());
  const std::string local = rpc::endpoint2str(cntl.local_side());
  if (cntl.Failed()) {
    TESK_LOG(indexclient_logger, error)
        << "can't get shard subqueue. err: " << cntl.ErrorCode()
        << ", curr shard_subqueue_map_version: " << map_version_;
    TESK_LOG(indexclient_logger, error) << "can't get response from " << remote << " to " << local
                                        << " latency=" << cntl.latency_us() << "us";
    return common::Error(cntl.ErrorCode(), cntl.ErrorText().c_str());
  }
  TESK_LOG(indexclient_logger, info) << "Received response from " << remote << " to " << local
                                     << " latency=" << cntl.latency_us() << "us";
  const auto& header = response.header();
  // The call itself went through, but the server can still report an error in the header. Like a
  // failed call, this returns before the table is touched, so the old map and version stay in use.
  if (header.err().code() != 0) {
    TESK_LOG(indexclient_logger, error)
        << "can't get slot sub queue. err: " << header.err().code()
        << ", curr shard_subqueue_map_version : " << map_version_;
    return common::Error(header.err().code(), header.err().msg().c_str());
  }
  TESK_LOG(indexclient_logger, info)
      << "get new slot_subqueue_map from indexserver. curr vesion:" << map_version_
      << ", new vesion: " << header.view_version() << ", curr map: " << export_slot_subqueue_map();
  // With version 7 held, an answer of 7 or 5 leaves the table alone and still returns success; 8
  // replaces it.
  if (map_version_ < header.view_version()) {
    UpdateSlotSubqueue(response.shard_subqueue(), static_cast<int32_t>(header.view_version()));
  }
  return common::Error();
}

void KsServerStub::UpdateSlotSubqueue(const google::protobuf::Map<int32_t, uint32_t>& map,
                                      int32_t version) {
  // The check precedes the clear: 65536 entries pass, 65537 do not. A refusal also keeps the old
  // version, so a later answer with the same version is tried again.
  if (map.size() > kMaxSubqueueEntries) {
    TESK_LOG(indexclient_logger, error) << "Invalid new_map, size=" << map.size();
    return;
  }
  // This is a full replacement, not a merge: slots absent from the new map disappear.
  subqueue_map_.clear();
  for (const auto& [slot, subqueue] : map) {
    subqueue_map_[slot] = static_cast<int32_t>(subqueue);
  }
  map_version_ = version;
  TESK_LOG(indexclient_logger, info) << "update new map, curr version:" << map_version_
                                     << ", map: " << export_slot_subqueue_map();
}

std::string KsServerStub::export_slot_subqueue_map() const {
  if (subqueue_map_.size() > kMaxSubqueueEntries) {
    TESK_LOG(indexclient_logger, error) << "Invalid curr_map, size=" << subqueue_map_.size();
    return std::string();
  }
  std::string text;
  int seq = 0;
  // Hash order decides the numbering, so seq is only a position in this text. A table holding just
  // slot 5 on sub-queue 2 gives ", [seq: 1, slot_sn: 5, sub_queue: 2] ".
  for (const auto& [slot, subqueue] : subqueue_map_) {
    text += ", [seq: " + std::to_string(++seq) + ", slot_sn: " + std::to_string(slot) +
            ", sub_queue: " + std::to_string(subqueue) + "] ";
  }
  return text;
}

}  // namespace plimb::tesk::common::coordinator::teskclient
