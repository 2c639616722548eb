// FakeIndexServer: an index server as the native back end meets it, hosting
// its services on one transport Server on 127.0.0.1 (see FakePeer: start on
// an ephemeral port, stop, restart on the same port, drop connections,
// scripted faults by method name).
//
// Services: ShardDiscoveryService of indexserverpb (GetShardSubqueueMap
// answers the server's slot-to-sub-queue map and its version, whatever
// version the client holds); WatchService of teskrpcpb (watch streams,
// cancel, list and notifications; scripted through watch_service(), see
// fake_watch_service.h) and the key-value service (FakeKvService, kv()).
// Further services are added in the constructor, each owned by the server;
// their state survives Stop/Restart like the discovery service's.
//
// Threads: handlers on the transport's threads; every member from any
// thread. Depends only on the library.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "fakes/fake_kv_service.h"
#include "fakes/fake_peer.h"

namespace plimb::tesk::fakes {

class WatchService;

class FakeIndexServer : public FakePeer {
 public:
  static constexpr char kGetShardSubqueueMap[] = "GetShardSubqueueMap";

  // Services added, not started: call Start.
  FakeIndexServer();
  ~FakeIndexServer() override;

  // The sub-queue map GetShardSubqueueMap answers, and its version (starts
  // empty at version 1).
  void SetSubqueueMap(std::map<int32_t, uint32_t> map, int64_t version);
  // `view_version` of the last GetShardSubqueueMap request (0 before one).
  int64_t last_subqueue_request_version() const;

  // The watch service, owned by the peer; lives as long as this server.
  WatchService& watch_service() { return *watch_service_; }
  // The key-value service and its store, owned by the peer.
  FakeKvService& kv() { return *kv_; }

  struct DiscoveryState;  // shared with the discovery service

 private:
  std::shared_ptr<DiscoveryState> discovery_;
  WatchService* watch_service_ = nullptr;
  FakeKvService* kv_ = nullptr;
};

}  // namespace plimb::tesk::fakes
