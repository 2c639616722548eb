// KsServerStub against a fake index server over real sockets: its channels
// and the sub-queue map.
#include "common/coordinator/tesk_client/ks_server_stub.h"

#include <string>

#include <gtest/gtest.h>

#include "fakes/fake_index_server.h"
#include "support/log_capture.h"

namespace plimb::tesk::common::coordinator::teskclient {
namespace {

using fakes::FakeIndexServer;
using fakes::Fault;
using testing::LogCapture;

// The tests here that call Init pass these options. The 5000 ms is read back from the I/O channel
// in the first test, so the two numbers must change together.
kv::kc::Options ServerTimeouts() {
  kv::kc::Options options;
  options.channel_option.connect_timeout_ms = 300;
  options.channel_option.timeout_ms = 5000;  // generous: a loaded machine is slow
  return options;
}

// gtest builds a new fixture for each test, so the server starts with no map or faults from an
// earlier test and the log counts start afresh. A failed assertion in SetUp keeps the test body
// from running.
class ServerStubFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(server.Start(), 0); }

  FakeIndexServer server;
  LogCapture log;
};

TEST_F(ServerStubFixture, InitOpensBothChannelsAndFetchesTheMap) {
  // The map must be in place before Init, because Init itself makes the first fetch.
  server.SetSubqueueMap({{3, 30}, {4, 40}}, 7);
  KsServerStub stub(server.address());
  ASSERT_EQ(stub.Init(ServerTimeouts()).Code(), 0);
  EXPECT_NE(stub.io_channel(), nullptr);
  ASSERT_NE(stub.stream_channel(), nullptr);
  EXPECT_NE(stub.io_channel(), stub.stream_channel());
  EXPECT_EQ(stub.stream_channel()->options().connection_group, kStreamChannelGroup);
  // Streams ride single connections, never pooled ones.
  EXPECT_EQ(stub.stream_channel()->options().connection_type, rpc::CONNECTION_TYPE_SINGLE);
  EXPECT_EQ(stub.io_channel()->options().timeout_ms, 5000);
  EXPECT_EQ(server.last_subqueue_request_version(), -1);  // a new stub holds no map
  EXPECT_EQ(stub.map_version(), 7);
  EXPECT_EQ(stub.slot_subqueue_map().size(), 2u);
  EXPECT_EQ(log.Count(" Data channel type is brpc"), 1u);
}

TEST_F(ServerStubFixture, AppliesOnlyNewerMaps) {
  server.SetSubqueueMap({{3, 30}}, 7);
  KsServerStub stub(server.address());
  ASSERT_EQ(stub.Init(ServerTimeouts()).Code(), 0);

  // The content differs but the version is still 7, so the stub must drop it: slot 3 stays, and
  // the record below shows the held map, not the offered one.
  server.SetSubqueueMap({{5, 50}}, 7);
  ASSERT_EQ(stub.UpdateShardSubQueueMap().Code(), 0);
  EXPECT_EQ(server.last_subqueue_request_version(), 7);
  EXPECT_EQ(stub.slot_subqueue_map().count(3), 1u);
  EXPECT_EQ(log.Count("curr vesion:7, new vesion: 7, curr map: , [seq: 1, slot_sn: 3, sub_queue: 30] "),
            1u);

  // Version 8 replaces the whole map instead of merging: slot 3 is gone and slot 5 is numbered 1.
  // The dump prints the sub-queue as a signed 32-bit number, so 4294967295 (2^32 - 1) reads -1.
  server.SetSubqueueMap({{5, 4294967295u}}, 8);
  ASSERT_EQ(stub.UpdateShardSubQueueMap().Code(), 0);
  EXPECT_EQ(stub.map_version(), 8);
  EXPECT_EQ(stub.export_slot_subqueue_map(), ", [seq: 1, slot_sn: 5, sub_queue: -1] ");
}

TEST_F(ServerStubFixture, ErrorsLeaveTheMapAsItWas) {
  server.SetSubqueueMap({{3, 30}}, 7);
  KsServerStub stub(server.address());
  ASSERT_EQ(stub.Init(ServerTimeouts()).Code(), 0);
  // Published before the failures, so a stub that applied anything on an error path would show
  // version 9 or lose slot 3.
  server.SetSubqueueMap({{5, 50}}, 9);

  // An error in the server's reply comes back negated, 13602 as -13602, while the log record keeps
  // the positive number.
  server.AddFault(FakeIndexServer::kGetShardSubqueueMap, Fault{13602, "shard moving"});
  common::Error error = stub.UpdateShardSubQueueMap();
  EXPECT_EQ(error.Code(), -13602);
  EXPECT_STREQ(error.Message(), "shard moving");
  EXPECT_EQ(log.Count("can't get slot sub queue. err: 13602, curr shard_subqueue_map_version : 7"),
            1u);

  // Now the call itself fails without a reply, which has its own log record. Only a nonzero code
  // is required here.
  server.Stop();
  error = stub.UpdateShardSubQueueMap();
  EXPECT_NE(error.Code(), 0);
  EXPECT_EQ(log.Count("can't get shard subqueue. err: "), 1u);
  EXPECT_EQ(stub.map_version(), 7);
  EXPECT_EQ(stub.slot_subqueue_map().count(3), 1u);

  // The server comes back on its port: the same channel reaches it again.
  ASSERT_EQ(server.Restart(), 0);
  ASSERT_EQ(stub.UpdateShardSubQueueMap().Code(), 0);
  EXPECT_EQ(stub.map_version(), 9);
}

TEST_F(ServerStubFixture, InitFailuresAreReported) {
  KsServerStub bad_address("not an address");
  EXPECT_NE(bad_address.Init(ServerTimeouts()).Code(), 0);
  EXPECT_EQ(log.Count("Failed to init brpc channel"), 1u);

  // The server is up and its address is good, so the channel type alone makes this Init fail.
  KsServerStub rdma(server.address(), KsServerStub::kDataChannelRdma);
  common::Error error = rdma.Init(ServerTimeouts());
  EXPECT_EQ(error.Code(), -11805);
  EXPECT_EQ(log.Count(" Data channel type is rdma, not support now"), 1u);

  // Here the failure comes from the map fetch, and Init passes on that update's code.
  server.AddFault(FakeIndexServer::kGetShardSubqueueMap, Fault{13602, "no shard"});
  KsServerStub refused(server.address());
  EXPECT_EQ(refused.Init(ServerTimeouts()).Code(), -13602);
  EXPECT_EQ(log.Count("Error update shard subqueue map, Messageno shard"), 1u);
}

TEST(SubqueueMapTest, RefusesMapsAboveTheLimit) {
  LogCapture log;
  // Init is not called: UpdateSlotSubqueue works on the stub's own state and needs no server.
  KsServerStub stub("127.0.0.1:1");
  google::protobuf::Map<int32_t, uint32_t> map;
  // Slots 0 to 65535 make 65536 entries, the largest map accepted.
  for (int32_t slot = 0; slot < 65536; ++slot) map[slot] = 1;
  stub.UpdateSlotSubqueue(map, 3);
  EXPECT_EQ(stub.map_version(), 3);
  EXPECT_EQ(stub.slot_subqueue_map().size(), 65536u);

  // One more entry gives 65537. Version 4 is newer than 3, so only the size can cause the refusal,
  // which leaves both the version and the old map in place.
  map[65536] = 1;
  stub.UpdateSlotSubqueue(map, 4);
  EXPECT_EQ(stub.map_version(), 3);
  EXPECT_EQ(stub.slot_subqueue_map().size(), 65536u);
  EXPECT_EQ(log.Count("Invalid new_map, size=65537"), 1u);
}

TEST(SubqueueMapTest, DumpsEntriesNumberedInTableOrder) {
  LogCapture log;
  KsServerStub stub("127.0.0.1:1");
  EXPECT_EQ(stub.export_slot_subqueue_map(), "");
  google::protobuf::Map<int32_t, uint32_t> map;
  map[1] = 10;
  map[2] = 20;
  stub.UpdateSlotSubqueue(map, 1);
  std::string expected;
  int seq = 0;
  // A protobuf map promises no iteration order, so the expected text is built by walking the
  // stub's own table rather than by assuming that slot 1 comes first.
  for (const auto& [slot, subqueue] : stub.slot_subqueue_map()) {
    expected += ", [seq: " + std::to_string(++seq) + ", slot_sn: " + std::to_string(slot) +
                ", sub_queue: " + std::to_string(subqueue) + "] ";
  }
  EXPECT_EQ(stub.export_slot_subqueue_map(), expected);
  // Without this count, an empty table would pass, since both strings would be empty.
  EXPECT_EQ(seq, 2);
}

}  // namespace
}  // namespace plimb::tesk::common::coordinator::teskclient
