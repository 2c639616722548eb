// Replies of the lease and lock services for FakeEtcdServer scripts: a grant,
// a keep-alive answer and a lock held, each as etcd writes it.
#pragma once

#include <cstdint>
#include <string>

#include "fakes/fake_etcd_server.h"
#include "kx_etcd/etcdserver/api/v3lock/v3lockpb/v3lock.pb.h"
#include "kx_etcd/etcdserver/etcdserverpb/rpc.pb.h"

namespace plimb::tesk::testing {

inline FakeEtcdServer::Reply Granted(int64_t id, int64_t ttl) {
  etcdserverpb::LeaseGrantResponse response;
  response.set_id(id);
  response.set_ttl(ttl);
  return FakeEtcdServer::Ok(response);
}

inline FakeEtcdServer::Reply Renewed(int64_t id, int64_t ttl) {
  etcdserverpb::LeaseKeepAliveResponse response;
  response.mutable_header()->set_revision(7);
  response.set_id(id);
  response.set_ttl(ttl);
  return FakeEtcdServer::Ok(response);
}

inline FakeEtcdServer::Reply Locked(const std::string& key) {
  v3lockpb::LockResponse response;
  response.set_key(key);
  return FakeEtcdServer::Ok(response);
}

}  // namespace plimb::tesk::testing
