// The exported gateway functions end to end over the native back end and the
// fake cluster: every function, volume records stored in the fake, a routing
// error followed by a refresh, an index server that dies and comes back, and
// Kx_Close while calls are in flight. The outage test is in
// kx_gateway_slow_test.cc.
#include <chrono>
#include <cstdint>
#include <functional>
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
#include "support/log_capture.h"
#include "support/scoped_config_file.h"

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

// A value too large for one frame fails at once with a code and a record
// that say so; it is no network failure, and the library serves on. It is
// refused from its length, before it is copied: no call is made, so the
// gateway's record is the only one that names the limit.
TEST_F(NativeGatewayTest, AValueTooLargeForAFrameFailsAtOnceAndSaysSo) {
  const std::string big(64 << 20, 'v');
  EXPECT_EQ(Put("big", big.c_str()), 1);
  EXPECT_EQ(log.Count("Put kv failed, key big Error: code=-13328, msg=[E90]request of "), 1u);
  EXPECT_EQ(log.Count("brpc failed: "), 0u);
  EXPECT_EQ(log.Count(" bytes is larger than the frame limit of 67108864 bytes"), 1u);
  EXPECT_EQ(log.Count("async update indexview"), 0u);
  EXPECT_EQ(cluster.index_server(0).Calls(FakeKvService::kPut), 0);
  EXPECT_EQ(Put("small", "v"), 0);
}

// A key too large for one frame is refused by every function that takes a
// key (or a volume identifier that becomes one) from its length, before any
// request is built: the code and the text of a value too large, the
// function's own failure record, and no call to the cluster, nor the
// transport's refusal ("brpc failed: ...") that a built request would meet.
TEST_F(NativeGatewayTest, AKeyTooLargeForAFrameIsRefusedByEveryFunctionBeforeItIsSent) {
  std::vector<char> big = WritableText(std::string(64 << 20, 'k'));
  char* const key = big.data();
  const std::string shown = "kkkk";  // a record shows the key's first bytes
  const struct {
    const char* name;
    std::function<int()> run;
    const char* record;  // the function's failure record begins so
  } cases[] = {
      {"Kx_PutKV", [&] { return Kx_PutKV(key, nullptr); }, "Put kv failed, key "},
      {"Kx_GetKV",
       [&] {
         char* value = nullptr;
         return Kx_GetKV(key, &value);
       },
       "Get kv failed, key: "},
      {"Kx_DeleteKV", [&] { return Kx_DeleteKV(key); }, "Delete kv failed, key "},
      {"Kx_KeyExist",
       [&] {
         bool exists = false;
         return Kx_KeyExist(key, &exists);
       },
       "Get kv failed, key: "},
      {"Kx_DeleteKVWithPrefix", [&] { return Kx_DeleteKVWithPrefix(key); },
       "Delete kv failed, prefix "},
      {"Kx_GetKVWithPrefix",
       [&] {
         char** keys = nullptr;
         char** values = nullptr;
         unsigned long count = 0;
         return Kx_GetKVWithPrefix(key, &keys, &values, &count);
       },
       "Get kv failed, key: "},
      {"Kx_GetMetaByVolume",
       [&] {
         char* meta = nullptr;
         return Kx_GetMetaByVolume(key, &meta);
       },
       "Get kv failed, key: /tesk/index/block//block_dir/"},
      {"Kx_GetQosByVolume",
       [&] {
         int iops = 0;
         int bandwidth = 0;
         return Kx_GetQosByVolume(key, &iops, &bandwidth);
       },
       "Get kv failed, key: /tesk/index/block//block_dir/"},
      {"Kx_GetSectorSizeByVolume",
       [&] {
         int sector_size = 0;
         return Kx_GetSectorSizeByVolume(key, &sector_size);
       },
       "Get kv failed, key: /tesk/index/block//block_dir/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    EXPECT_EQ(c.run(), 1);
    EXPECT_EQ(log.Count(std::string(c.record) + shown), 1u);
    EXPECT_EQ(log.Count("Error: code=-13328, msg=[E90]request of "), 1u);
    EXPECT_EQ(log.Count(" bytes is larger than the frame limit of 67108864 bytes"), 1u);
    EXPECT_EQ(log.Count("brpc failed: "), 0u);
    EXPECT_EQ(log.Count("async update indexview"), 0u);
  }
  for (const char* method : {FakeKvService::kPut, FakeKvService::kGet, FakeKvService::kGetRange,
                             FakeKvService::kDeleteRange}) {
    EXPECT_EQ(cluster.index_server(0).Calls(method), 0) << method;
  }
  EXPECT_EQ(Put("small", "v"), 0);
  EXPECT_EQ(Get("small"), "v");
}

// Kx_Open refuses a value it cannot honour at once, naming the option, its
// section, the file, the value and the accepted range. Entries of the
// master list that can never work are named; when none can, Kx_Open fails
// at once instead of after the leader wait (66 s with the timeout_ms of
// 60000 these cases set).
TEST(GatewayConfigTest, RefusesWhatItCannotHonourAtOnce) {
  FakeCluster cluster;
  ASSERT_EQ(cluster.Start(), 0);
  const std::string masters = cluster.MasterAddressList();
  const std::string good_list = "[kvmaster]\nkm_addr_list = " + masters + "\n";
  const std::string patient = "timeout_ms = 60000\n";
  const struct {
    const char* name;
    std::string sections;
    bool opens;
    std::string record;  // "<path>" stands for the file's path
  } cases[] = {
      {"timeout_ms beyond 32 bits", "timeout_ms = 4294967297\n" + good_list, false,
       "Kx_Open failed: bad value \"4294967297\" for option timeout_ms in section [global] of "
       "<path>: expected a whole number from 1 to 2147483647 (milliseconds)"},
      {"no deadline", "[kvclient]\ntimeout_ms = -1\n" + good_list, false,
       "Kx_Open failed: bad value \"-1\" for option timeout_ms in section [kvclient] of <path>"},
      // No number at all: the message quotes the option's own range, whichever
      // reader meets the value first (logging's [global] reader, Kx_Open's).
      {"timeout_ms with a unit", "timeout_ms = 5s\n" + good_list, false,
       "Kx_Open failed: bad value \"5s\" for option timeout_ms in section [global] of <path>: "
       "expected a whole number from 1 to 2147483647 (milliseconds), without unit, blanks or "
       "quotes (the default is 10000)"},
      {"connect_timeout_ms with a unit", "[kvclient]\nconnect_timeout_ms = 2s\n" + good_list,
       false,
       "Kx_Open failed: bad value \"2s\" for option connect_timeout_ms in section [kvclient] "
       "of <path>: expected a whole number from -1 to 2147483647 (milliseconds; -1 or 0: no "
       "limit of its own, the call's timeout_ms bounds the connect), without unit, blanks or "
       "quotes (the default is 5000)"},
      // kc_io_timeout bounds nothing: a stored "no limit" keeps working.
      {"kc_io_timeout -1", "[kvclient]\nkc_io_timeout = -1\n" + good_list, true, ""},
      {"empty master list", patient + "[kvmaster]\nkm_addr_list =\n", false,
       "Kx_Open failed: bad value \"\" for option km_addr_list in section [kvmaster] of <path>: "
       "expected master addresses host:port (a port from 1 to 65535) separated by ',' or ';', at "
       "least one of them usable (the default is 127.0.0.1:9001)"},
      {"not an address", patient + "km_addr_list = not an address\n", false,
       "Kx_Open failed: bad value \"not an address\" for option km_addr_list in section "
       "[global] of <path>"},
      {"port 99999", patient + "[kvmaster]\nkm_addr_list = 127.0.0.1:99999\n", false,
       "option km_addr_list in section [kvmaster] of <path>: entry \"127.0.0.1:99999\" can never "
       "be a master's address, it is skipped"},
      {"one usable entry", "[kvmaster]\nkm_addr_list = not an address;" + masters + "\n", true,
       "option km_addr_list in section [kvmaster] of <path>: entry \"not an address\" can never "
       "be a master's address, it is skipped"},
      {"connect_timeout_ms -1 is no limit of its own",
       "connect_timeout_ms = -1\ntimeout_ms = 2000\n" + good_list, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedConfigFile config("[global]\nlog_config_file = " + GatewayLogSettingsPath() + "\n" +
                            c.sections);
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Kx_Open(), c.opens ? 0 : 1);
    if (!c.opens) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
    std::string record = c.record;
    if (const size_t at = record.find("<path>"); at != std::string::npos) {
      record.replace(at, 6, config.path());
    }
    if (!record.empty()) {
      EXPECT_EQ(log.Count(record), 1u) << record;
    }
    if (c.opens) {
      EXPECT_EQ(Put("k", "v"), 0);
    }
    Kx_Close();
  }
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
