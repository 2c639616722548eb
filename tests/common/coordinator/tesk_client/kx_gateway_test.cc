// The exported gateway functions end to end over the native back end and the
// fake cluster: every function, volume records stored in the fake, a routing
// error followed by a refresh, an index server that dies and comes back, and
// Kx_Close while calls are in flight. The outage test is in
// kx_gateway_slow_test.cc.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blk/proto/blk_meta.pb.h"
#include "common/coordinator/tesk_client/native_gateway_fixture.h"
#include "fakes/fake_cluster.h"
#include "gateway/kx_teskdb.h"
#include "support/gateway_fixture.h"

namespace plimb::tesk::testing {
namespace {

using fakes::FakeCluster;
using fakes::FakeKvService;
using fakes::Fault;

constexpr auto kGatewayWait = std::chrono::seconds(20);

// The value Kx_GetKV reads, or nothing when it returns 1.
std::optional<std::string> Get(const std::string& key) {
  auto k = WritableText(key);
  char* value = nullptr;
  if (Kx_GetKV(k.data(), &value) != 0) return std::nullopt;
  std::string text(value);
  free_one(value);
  return text;
}

// Repeats `call` until it returns 0; false when that took longer than kGatewayWait.
template <typename Call>
bool SucceedsEventually(Call call) {
  const auto deadline = std::chrono::steady_clock::now() + kGatewayWait;
  while (call() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
  return true;
}

TEST_F(NativeGatewayTest, EveryKeyFunctionWorksAgainstTheIndexServer) {
  ASSERT_EQ(Put("/app/a", "1"), 0);
  ASSERT_EQ(Put("/app/b", "2"), 0);
  ASSERT_EQ(Put("/app/c", nullptr), 0);  // an empty value
  ASSERT_EQ(Put("/apple", "x"), 0);
  EXPECT_EQ(kv().store().Content().at("/app/b"), "2");

  EXPECT_EQ(Get("/app/a"), "1");
  EXPECT_EQ(Get("/app/c"), "");
  EXPECT_EQ(Get("/app/none"), std::nullopt);

  bool exists = false;
  auto key = WritableText("/app/b");
  ASSERT_EQ(Kx_KeyExist(key.data(), &exists), 0);
  EXPECT_TRUE(exists);
  auto missing = WritableText("/app/none");
  ASSERT_EQ(Kx_KeyExist(missing.data(), &exists), 0);
  EXPECT_FALSE(exists);

  auto prefix = WritableText("/app/");
  char** keys = nullptr;
  char** values = nullptr;
  unsigned long count = 0;
  ASSERT_EQ(Kx_GetKVWithPrefix(prefix.data(), &keys, &values, &count), 0);
  ASSERT_EQ(count, 3u);
  EXPECT_STREQ(keys[0], "/app/a");
  EXPECT_STREQ(values[1], "2");
  EXPECT_STREQ(values[2], "");
  EXPECT_EQ(keys[3], nullptr);
  free_list(keys, static_cast<int>(count));
  free_list(values, static_cast<int>(count));

  ASSERT_EQ(Kx_DeleteKV(key.data()), 0);
  EXPECT_EQ(Get("/app/b"), std::nullopt);
  ASSERT_EQ(Kx_DeleteKVWithPrefix(prefix.data()), 0);
  ASSERT_EQ(Kx_GetKVWithPrefix(prefix.data(), &keys, &values, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(kv().store().Content().size(), 1u);  // "/apple" is no child of "/app/"
  EXPECT_EQ(Get("/apple"), "x");
}

TEST_F(NativeGatewayTest, VolumeFunctionsReadTheRecordsStoredInTheIndexServer) {
  struct Volume {
    const char* id;
    uint64_t iops;
    uint64_t bandwidth;
    int64_t sector_size;
    int expected_iops;
    int expected_bandwidth;
  } volumes[] = {
      {"vol-1", 3000, 200, 4096, 3000, 200},
      {"vol-unlimited", UINT64_MAX, 500, 512, 0, 0},
      {"vol-wide", (uint64_t{1} << 32) + 5, 1000, 520, INT32_MAX, 1000},  // saturated
  };
  for (const Volume& v : volumes) {
    blkmetapb::ImageMeta meta;
    meta.set_name(v.id);
    meta.set_uuid(std::string("uuid-") + v.id);
    meta.set_sector_size(v.sector_size);
    meta.set_iops(v.iops);
    meta.set_bandwidth(v.bandwidth);
    blkmetapb::ImageUuid uuid;
    uuid.set_uuid(meta.uuid());
    kv().store().Put(std::string("/tesk/index/block//block_dir/") + v.id, uuid.SerializeAsString());
    kv().store().Put("/tesk/index/block//block_md/" + meta.uuid(), meta.SerializeAsString());
  }
  for (const Volume& v : volumes) {
    auto id = WritableText(v.id);
    char* meta_text = nullptr;
    ASSERT_EQ(Kx_GetMetaByVolume(id.data(), &meta_text), 0) << v.id;
    blkmetapb::ImageMeta meta;
    EXPECT_TRUE(meta.ParseFromString(meta_text)) << v.id;
    EXPECT_EQ(meta.name(), v.id);
    free_one(meta_text);
    int iops = -1;
    int bandwidth = -1;
    ASSERT_EQ(Kx_GetQosByVolume(id.data(), &iops, &bandwidth), 0) << v.id;
    EXPECT_EQ(iops, v.expected_iops) << v.id;
    EXPECT_EQ(bandwidth, v.expected_bandwidth) << v.id;
    int sector_size = -1;
    ASSERT_EQ(Kx_GetSectorSizeByVolume(id.data(), &sector_size), 0) << v.id;
    EXPECT_EQ(sector_size, v.sector_size) << v.id;
  }
  auto unknown = WritableText("vol-unknown");
  int sector_size = -1;
  EXPECT_EQ(Kx_GetSectorSizeByVolume(unknown.data(), &sector_size), 1);
  EXPECT_EQ(sector_size, -1);
  EXPECT_EQ(log.Count("Get uuid failed, key /tesk/index/block//block_dir/vol-unknown"), 1u);
}

class TwoIndexServersTest : public NativeGatewayTest {
 protected:
  TwoIndexServersTest() : NativeGatewayTest(Options()) {}
  static FakeCluster::Options Options() {
    FakeCluster::Options options;
    options.index_servers = 2;
    return options;
  }
};

TEST_F(TwoIndexServersTest, ARoutingErrorRefreshesTheViewAndCallsRecover) {
  // Each server answers only for its own slots; every request goes to the
  // first slot, 0, which server 0 holds.
  kv(0).SetOwnedSlots({0, 1, 2, 3});
  kv(1).SetOwnedSlots({4, 5, 6, 7});
  ASSERT_EQ(Put("before", "0"), 0);
  EXPECT_EQ(kv(0).store().Content().count("before"), 1u);

  // Slot 0 moves to server 1; server 0 refuses it from now on.
  cluster.PublishSlots({{1, 2, 3}, {0, 4, 5, 6, 7}});
  kv(0).SetOwnedSlots({1, 2, 3});
  kv(1).SetOwnedSlots({0, 4, 5, 6, 7});
  EXPECT_EQ(Put("after", "1"), 1);
  EXPECT_EQ(log.Count("Put kv failed, key after Error: code=13103, "
                      "msg=slot server is not responsible for this subqueue"),
            1u);
  EXPECT_EQ(log.Count("Handle Io  async update indexview:13103"), 1u);
  // Each failure asks for a refresh; one gets past the once-a-second limit.
  ASSERT_TRUE(SucceedsEventually([] { return Put("after", "1"); }));
  EXPECT_EQ(kv(1).store().Content().count("after"), 1u);
  EXPECT_EQ(kv(0).store().Content().count("after"), 0u);
  EXPECT_EQ(Get("after"), "1");
}

TEST_F(NativeGatewayTest, AnIndexServerThatDiesFailsCallsUntilItIsBack) {
  ASSERT_EQ(Put("kept", "1"), 0);
  ASSERT_EQ(cluster.index_server(0).Stop(), 0);
  EXPECT_EQ(Put("k", "v"), 1);
  EXPECT_EQ(log.Count("Put kv failed, key k Error: code=-12308, msg=connect fail"), 1u);
  EXPECT_GE(log.Count("Handle Io  async update indexview:-12308"), 1u);
  EXPECT_EQ(Get("kept"), std::nullopt);

  ASSERT_EQ(cluster.index_server(0).Restart(), 0);
  ASSERT_TRUE(SucceedsEventually([] { return Put("k", "v"); }));
  EXPECT_EQ(Get("kept"), "1");
  EXPECT_EQ(Get("k"), "v");
}

TEST_F(NativeGatewayTest, CloseWhileCallsAreInFlightOnOtherThreads) {
  constexpr int kThreads = 8;
  for (int t = 0; t < kThreads; ++t) ASSERT_EQ(Put("k" + std::to_string(t), "v"), 0);
  Fault late;
  late.delay_ms = 300;
  late.times = -1;
  cluster.index_server(0).AddFault(FakeKvService::kGetRange, late);

  std::vector<std::optional<std::string>> read(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &read] { read[t] = Get("k" + std::to_string(t)); });
  }
  ASSERT_TRUE(
      cluster.index_server(0).WaitForCalls(FakeKvService::kGetRange, kThreads, kGatewayWait));
  EXPECT_EQ(Kx_Close(), 0);
  for (std::thread& thread : threads) thread.join();
  // The calls under way finish with the client they started with.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(read[t], "v") << t;
  EXPECT_EQ(Get("k0"), std::nullopt);  // closed now
  EXPECT_EQ(log.Count("Destroy TeskClient Instance!"), 1u);
}

}  // namespace
}  // namespace plimb::tesk::testing
