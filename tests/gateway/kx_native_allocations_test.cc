// Heap allocations of one Kx_PutKV and one Kx_GetKV over the native back end,
// counted by a replaced global operator new. The fake cluster serves from a
// child process forked before this process starts any thread, so that only
// the client's allocations are counted (those of every client thread: the
// caller's, the transport's I/O threads and workers).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/cluster_process.h"
#include "gateway/kx_alloc.h"
#include "gateway/kx_teskdb.h"
#include "support/scoped_config_file.h"

namespace {

std::atomic<long> g_allocations{0};

void* CountedAllocation(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return CountedAllocation(size); }
void* operator new[](std::size_t size) { return CountedAllocation(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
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

TEST(KxNativeAllocationsTest, PutAndGetAllocateLittle) {
  fakes::ClusterProcess cluster;  // first: no thread of this process runs yet
  ASSERT_TRUE(cluster.Start());
  ScopedConfigFile config("");
  config.Rewrite(cluster.GatewayConfig(config.dir()));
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

}  // namespace
}  // namespace plimb::tesk::testing
