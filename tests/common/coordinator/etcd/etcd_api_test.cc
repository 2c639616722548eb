// The generated etcd API code is part of the library: its schema files are
// registered at load and its stubs can be made on a channel.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "etcd/etcdserver/api/v3election/v3electionpb/v3election.grpc.pb.h"
#include "etcd/etcdserver/api/v3lock/v3lockpb/v3lock.grpc.pb.h"
#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"

namespace {

TEST(EtcdApi, SchemaFilesAreRegisteredAtLoad) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* service : {"etcdserverpb.KV", "etcdserverpb.Watch", "etcdserverpb.Lease",
                              "etcdserverpb.Auth", "v3lockpb.Lock", "v3electionpb.Election"}) {
    EXPECT_NE(pool->FindServiceByName(service), nullptr) << service;
  }
  EXPECT_NE(pool->FindFileByName("etcd/mvcc/mvccpb/kv.proto"), nullptr);
}

TEST(EtcdApi, StubsAreMadeOnALazyChannel) {
  // Nothing listens there; making stubs never connects.
  auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  EXPECT_NE(etcdserverpb::KV::NewStub(channel), nullptr);
  EXPECT_NE(etcdserverpb::Watch::NewStub(channel), nullptr);
  EXPECT_NE(etcdserverpb::Lease::NewStub(channel), nullptr);
  EXPECT_NE(etcdserverpb::Auth::NewStub(channel), nullptr);
  EXPECT_NE(v3lockpb::Lock::NewStub(channel), nullptr);
  EXPECT_NE(v3electionpb::Election::NewStub(channel), nullptr);
}

TEST(EtcdApi, MessagesRoundTrip) {
  etcdserverpb::PutRequest put;
  put.set_key("k");
  put.set_value(std::string("v\0w", 3));
  put.set_lease(7);
  etcdserverpb::PutRequest back;
  ASSERT_TRUE(back.ParseFromString(put.SerializeAsString()));
  EXPECT_EQ(back.key(), "k");
  EXPECT_EQ(back.value(), std::string("v\0w", 3));
  EXPECT_EQ(back.lease(), 7);
}

}  // namespace
