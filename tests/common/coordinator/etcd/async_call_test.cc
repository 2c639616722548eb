// The call window: ids, the registry, and shut-down with calls in flight.
#include "common/coordinator/etcd/async_call.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"

namespace plimb::tesk::common::coordinator::etcd {
namespace {

using KVWindow = AsyncCallWindow<etcdserverpb::KV::Stub>;

std::shared_ptr<KVWindow> NewWindow(const std::string& target = "127.0.0.1:1") {
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  return std::make_shared<KVWindow>(etcdserverpb::KV::NewStub(channel));
}

TEST(AsyncCallWindow, IdsStartAtOneInEveryWindow) {
  auto a = NewWindow();
  auto b = NewWindow();
  uint64_t id = 0;
  a->CreateCall(&id);
  EXPECT_EQ(id, 1u);
  a->CreateCall(&id);
  EXPECT_EQ(id, 2u);
  b->CreateCall(&id);
  EXPECT_EQ(id, 1u);
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::etcd
