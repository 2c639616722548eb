// Heap allocations of one Kx_PutKV and one Kx_GetKV over the native back end,
// counted by a replaced global operator new. The fake cluster serves from a
// child process forked before this process starts any thread, so that only
// the client's allocations are counted (those of every client thread: the
// caller's, the transport's I/O threads and workers). Allocations of a large
// value's size are counted apart: every copy of the value the client makes
// goes into a buffer of its own, so they bound the copies.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/coordinator/client.h"
#include "common/coordinator/kv.h"
#include "fakes/cluster_process.h"
#include "gateway/kx_alloc.h"
#include "gateway/kx_teskdb.h"
#include "support/scoped_config_file.h"

namespace {

std::atomic<long> g_allocations{0};
// Allocations of at least g_large_size bytes (0: none counted).
std::atomic<std::size_t> g_large_size{0};
std::atomic<long> g_large_allocations{0};

void Count(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t large = g_large_size.load(std::memory_order_relaxed);
  if (large > 0 && size >= large) g_large_allocations.fetch_add(1, std::memory_order_relaxed);
}

void* CountedAllocation(std::size_t size) {
  Count(size);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

// The gateway's buffers for its callers (Kx_GetKV's value).
void* CountedCalloc(std::size_t count, std::size_t size) {
  Count(count * size);
  return std::calloc(count, size);
}

}  // namespace

void* operator new(std::size_t size) { return CountedAllocation(size); }
void* operator new[](std::size_t size) { return CountedAllocation(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  Count(size);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  Count(size);
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace plimb::tesk::testing {
namespace {

std::vector<char> Text(const std::string& s) {
  std::vector<char> text(s.begin(), s.end());
  text.push_back('\0');
  return text;
}

// Average allocations of `calls` runs of `op`, after as many to warm up.
template <typename Op>
double AllocationsPerCall(int calls, Op op) {
  for (int i = 0; i < calls; ++i) op();
  const long before = g_allocations.load();
  for (int i = 0; i < calls; ++i) op();
  return static_cast<double>(g_allocations.load() - before) / calls;
}

// The cluster of every test of this program: started by the first test that
// runs, before this process starts any thread.
const fakes::ClusterProcess* Cluster() {
  static fakes::ClusterProcess* cluster = [] {
    auto* started = new fakes::ClusterProcess;
    return started->Start() ? started : nullptr;
  }();
  return cluster;
}

TEST(KxNativeAllocationsTest, PutAndGetAllocateLittle) {
  const fakes::ClusterProcess* cluster = Cluster();  // first: no thread runs yet
  ASSERT_NE(cluster, nullptr);
  ScopedConfigFile config("");
  config.Rewrite(cluster->GatewayConfig(config.dir()));
  ASSERT_EQ(Kx_Open(), 0);
  std::vector<char> key = Text("/alloc/volume/key");
  std::vector<char> value = Text(std::string(100, 'v'));
  bool failed = false;

  const double put = AllocationsPerCall(500, [&] {
    failed |= Kx_PutKV(key.data(), value.data()) != 0;
  });
  const double get = AllocationsPerCall(500, [&] {
    char* read = nullptr;
    failed |= Kx_GetKV(key.data(), &read) != 0;
    free_one(read);
  });
  Kx_Close();
  ASSERT_FALSE(failed);
  std::printf("heap allocations per call: Kx_PutKV %.1f, Kx_GetKV %.1f\n", put, get);
  EXPECT_LE(put, 20.0);
}

// A 32 MiB value costs the client a few copies: the put copies it into the
// gateway's slice, the request and the frame; the get receives it into the
// frame's body, and copies it into the answer, the result's slice and the
// caller's buffer. Each copy goes into a buffer of the value's size or more
// (growing the receive buffer costs one more, of less than half of it).
TEST(KxNativeAllocationsTest, ALargeValueIsCopiedAFewTimes) {
  const fakes::ClusterProcess* cluster = Cluster();  // first: no thread runs yet
  ASSERT_NE(cluster, nullptr);
  ScopedConfigFile config("");
  // Calls may take 120 s: on a loaded machine the copies of 32 MiB (the
  // cluster's included) take seconds, and what is counted is buffers.
  std::string text = cluster->GatewayConfig(config.dir());
  const std::string usual = "timeout_ms = 10000";
  ASSERT_NE(text.find(usual), std::string::npos);
  text.replace(text.find(usual), usual.size(), "timeout_ms = 120000");
  config.Rewrite(text);
  ASSERT_EQ(Kx_Open(), 0);
  const gateway::CallocFunction calloc_before = gateway::SetCallocForTesting(&CountedCalloc);
  constexpr std::size_t kValue = 32 << 20;
  std::vector<char> key = Text("/alloc/large");
  std::vector<char> value = Text(std::string(kValue, 'v'));
  g_large_size = kValue;
  long put = 0, get = 0;
  for (int round = 0; round < 3; ++round) {
    long before = g_large_allocations.load();
    ASSERT_EQ(Kx_PutKV(key.data(), value.data()), 0);
    put = std::max(put, g_large_allocations.load() - before);
    char* read = nullptr;
    before = g_large_allocations.load();
    ASSERT_EQ(Kx_GetKV(key.data(), &read), 0);
    get = std::max(get, g_large_allocations.load() - before);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(std::strlen(read), kValue);
    free_one(read);
  }
  g_large_size = 0;
  gateway::SetCallocForTesting(calloc_before);
  Kx_Close();
  std::printf("buffers of a 32 MiB value: Kx_PutKV %ld, Kx_GetKV %ld\n", put, get);
  EXPECT_LE(put, 3);
  EXPECT_LE(get, 4);
}

// A key too large for one frame is refused from its length, before any copy
// of it is made: by every gateway function that takes a key or a volume
// identifier, and by the key-value object's own operations (beyond the
// caller's slice; a prefix's range end is the Op's own, so those are left
// to the gateway's calls here).
TEST(KxNativeAllocationsTest, AKeyTooLargeForAFrameIsNeverCopied) {
  const fakes::ClusterProcess* cluster = Cluster();  // first: no thread runs yet
  ASSERT_NE(cluster, nullptr);
  ScopedConfigFile config("");
  config.Rewrite(cluster->GatewayConfig(config.dir()));
  ASSERT_EQ(Kx_Open(), 0);
  constexpr std::size_t kKey = 64 << 20;
  std::vector<char> key = Text(std::string(kKey, 'k'));
  char* const k = key.data();
  namespace coordinator = common::coordinator;
  const coordinator::Bytes slice(key.data(), static_cast<int64_t>(kKey));
  coordinator::KV& kv = *kx_kv_client_->kv;
  const struct {
    const char* name;
    std::function<bool()> refused;
  } cases[] = {
      {"Kx_PutKV", [&] { return Kx_PutKV(k, nullptr) == 1; }},
      {"Kx_GetKV",
       [&] {
         char* value = nullptr;
         return Kx_GetKV(k, &value) == 1;
       }},
      {"Kx_DeleteKV", [&] { return Kx_DeleteKV(k) == 1; }},
      {"Kx_KeyExist",
       [&] {
         bool exists = false;
         return Kx_KeyExist(k, &exists) == 1;
       }},
      {"Kx_DeleteKVWithPrefix", [&] { return Kx_DeleteKVWithPrefix(k) == 1; }},
      {"Kx_GetKVWithPrefix",
       [&] {
         char** keys = nullptr;
         char** values = nullptr;
         unsigned long count = 0;
         return Kx_GetKVWithPrefix(k, &keys, &values, &count) == 1;
       }},
      {"Kx_GetMetaByVolume",
       [&] {
         char* meta = nullptr;
         return Kx_GetMetaByVolume(k, &meta) == 1;
       }},
      {"Kx_GetQosByVolume",
       [&] {
         int iops = 0;
         int bandwidth = 0;
         return Kx_GetQosByVolume(k, &iops, &bandwidth) == 1;
       }},
      {"Kx_GetSectorSizeByVolume",
       [&] {
         int sector_size = 0;
         return Kx_GetSectorSizeByVolume(k, &sector_size) == 1;
       }},
      {"KV::Put", [&] { return kv.Put(slice, "v", {}).Get().error.Code() == -13328; }},
      {"KV::BatchPut",
       [&] {
         return kv.BatchPut({coordinator::KeyValue{slice, "v"}}, {}).Get().error.Code() == -13328;
       }},
      {"KV::Get", [&] { return kv.Get(slice, {}).Get().error.Code() == -13328; }},
      {"KV::BatchGet", [&] { return kv.BatchGet({slice}, {}).Get().error.Code() == -13328; }},
      {"KV::Delete", [&] { return kv.Delete(slice, {}).Get().error.Code() == -13328; }},
  };
  for (const auto& c : cases) {
    g_large_size = kKey;
    const long before = g_large_allocations.load();
    EXPECT_TRUE(c.refused()) << c.name;
    EXPECT_EQ(g_large_allocations.load() - before, 0) << c.name;
    g_large_size = 0;
  }
  Kx_Close();
}

}  // namespace
}  // namespace plimb::tesk::testing
