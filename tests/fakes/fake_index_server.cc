/*
 * Answers sub-queue map requests from a state block shared by the server object and its discovery
 * handler, and hosts the watch and key-value services beside it. A test changes the block while
 * handlers read it on transport threads, so both sides take its mutex. Each discovery call runs
 * between the peer's BeginCall, which yields the scripted fault, and Finish, which receives that
 * fault and the closure.
 */
#include "fakes/fake_index_server.h"

#include <mutex>
#include <utility>

#include "fakes/fake_watch_service.h"
#include "kv/indexserver/proto/indexserverrpc.pb.h"

namespace plimb::tesk::fakes {

struct FakeIndexServer::DiscoveryState {
  explicit DiscoveryState(FakePeer* peer) : peer(peer) {}

  // The peer's server and faults; they outlive the handlers.
  FakePeer* const peer;
  std::mutex mu;  // guards the fields below
  std::map<int32_t, uint32_t> subqueue_map;
  int64_t version = 1;
  int64_t last_request_version = 0;
};

namespace {

class ShardDiscoveryService final : public indexserverpb::ShardDiscoveryService {
 public:
  explicit ShardDiscoveryService(std::shared_ptr<FakeIndexServer::DiscoveryState> state)
      : state_(std::move(state)) {}

  void GetShardSubqueueMap(google::protobuf::RpcController*,
                           const indexserverpb::ShardSubQueueRequest* request,
                           indexserverpb::ShardSubQueueResponse* response,
                           google::protobuf::Closure* done) override {
    const Fault fault = state_->peer->BeginCall(FakeIndexServer::kGetShardSubqueueMap);
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      // Recorded before the fault is looked at, so a call answered with an error still updates it.
      state_->last_request_version = request->view_version();
      if (fault.code != 0) {
        response->mutable_header()->mutable_err()->set_code(fault.code);
        response->mutable_header()->mutable_err()->set_msg(fault.message);
      } else {
        response->mutable_header()->set_view_version(state_->version);
        response->mutable_shard_subqueue()->insert(state_->subqueue_map.begin(),
                                                   state_->subqueue_map.end());
      }
    }
    // Runs after the lock is released and with the response filled in, because the response must
    // not be touched once done has run.
    state_->peer->Finish(fault, done);
  }

 private:
  const std::shared_ptr<FakeIndexServer::DiscoveryState> state_;
};

}  // namespace

FakeIndexServer::FakeIndexServer() : discovery_(std::make_shared<DiscoveryState>(this)) {
  AddService(std::make_unique<ShardDiscoveryService>(discovery_));
  auto watch = std::make_unique<WatchService>();
  // The raw pointer is taken before the move below empties the unique_ptr.
  watch_service_ = watch.get();
  watch_service_->SetDropConnections([this] { CloseAllConnections(); });
  AddService(std::move(watch));
  auto kv = std::make_unique<FakeKvService>(this);
  kv_ = kv.get();
  AddService(std::move(kv));
  // Further services of the index server are added here.
}

FakeIndexServer::~FakeIndexServer() = default;

void FakeIndexServer::SetSubqueueMap(std::map<int32_t, uint32_t> map, int64_t version) {
  // Map and version change under one lock, so a handler cannot send the new map with the old
  // version.
  std::lock_guard<std::mutex> lock(discovery_->mu);
  discovery_->subqueue_map = std::move(map);
  discovery_->version = version;
}

int64_t FakeIndexServer::last_subqueue_request_version() const {
  std::lock_guard<std::mutex> lock(discovery_->mu);
  return discovery_->last_request_version;
}

}  // namespace plimb::tesk::fakes
