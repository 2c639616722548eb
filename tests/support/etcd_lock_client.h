// LockClient: a client with only the lease manager and the lock object on
// `endpoint` (a real etcd or the fake), built as EtcdClient builds them:
// lease first, lock on top of it. For tests of the lock alone.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "common/coordinator/client.h"
#include "common/coordinator/election.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/etcd/etcd_lease.h"
#include "common/coordinator/etcd/etcd_lock.h"

namespace plimb::tesk::testing {

class LockClient : public common::coordinator::Client {
 public:
  explicit LockClient(const std::string& endpoint) {
    namespace etcd = common::coordinator::etcd;
    auto channel = grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials());
    auto token = std::make_shared<etcd::AuthToken>();
    lease = std::make_unique<etcd::EtcdLease>(etcdserverpb::Lease::NewStub(channel), token);
    lock = std::make_unique<etcd::EtcdLock>(v3lockpb::Lock::NewStub(channel), token, this);
  }
  std::shared_ptr<common::coordinator::Election> NewElection(const std::string&,
                                                             int64_t) override {
    return nullptr;
  }
};

}  // namespace plimb::tesk::testing
