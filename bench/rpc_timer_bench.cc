// The transport's Timer against the runtime's TimedExecutor for what the
// transport asks of a timer on every call: a deadline scheduled when the call
// starts and cancelled when its answer arrives. Both timers hold an earlier
// task (a busy timer), so no schedule wakes the timer thread. The transport's
// timer is given the call object itself (a Timer::Task); the runtime's takes a
// std::function, which would hold the call as the transport's would have to.
//
// Rounds of both, back to back in alternating order; prints the median of
// the per-round ratios, and the heap allocations per deadline of each (this
// program counts them with its own operator new).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/executor/timed_executor_impl.h"
#include "common/rpc/timer.h"
#include "ratio_reporter.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

void* CountedAllocation(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// Counts the allocations of both timers (the nothrow and array forms are not
// on their paths).
void* operator new(size_t size) { return CountedAllocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

namespace rpc = plimb::tesk::rpc;
namespace common = plimb::tesk::common;

constexpr int kDeadlines = 10000;  // per iteration
constexpr int kRounds = 15;

// What a call gives the transport's timer: itself.
struct Call : rpc::Timer::Task {
  void OnTimer() override { benchmark::ClobberMemory(); }
};

const auto kFar = std::chrono::steady_clock::now() + std::chrono::hours(1);

void CountAllocations(benchmark::State& state, uint64_t before) {
  state.SetItemsProcessed(state.iterations() * kDeadlines);
  state.counters["allocs_per_deadline"] =
      static_cast<double>(g_allocations.load() - before) /
      static_cast<double>(state.iterations() * kDeadlines);
}

void BM_TransportTimer(benchmark::State& state) {
  static rpc::Timer* timer = new rpc::Timer();  // its thread uses it to the end
  auto call = std::make_shared<Call>();
  timer->Schedule(kFar - std::chrono::minutes(1), call);
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    for (int i = 0; i < kDeadlines; ++i) {
      const rpc::Timer::TaskId id = timer->Schedule(kFar, call);
      benchmark::DoNotOptimize(timer->Cancel(id));
    }
  }
  CountAllocations(state, before);
}

void BM_RuntimeTimer(benchmark::State& state) {
  static common::TimedExecutorImpl* timer = [] {
    common::TimedExecutorImpl* started = common::NewTimer().release();
    started->Start();
    return started;
  }();
  auto call = std::make_shared<Call>();
  timer->DoExecuteAt(__FILE__, __LINE__, kFar - std::chrono::minutes(1), [] {});
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    for (int i = 0; i < kDeadlines; ++i) {
      const uint64_t id =
          timer->DoExecuteAt(__FILE__, __LINE__, kFar, [call] { call->OnTimer(); });
      benchmark::DoNotOptimize(timer->Cancel(id));
    }
  }
  CountAllocations(state, before);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<plimb::tesk::bench::RatioReporter::Round> rounds;
  for (int r = 0; r < kRounds; ++r) {
    const std::string ours = "transport_timer/round:" + std::to_string(r);
    const std::string base = "runtime_timer/round:" + std::to_string(r);
    const std::string suffix = "/min_time:0.200";  // Google Benchmark's name for MinTime(0.2)
    // Alternate which goes first, so neither always meets a warmer machine.
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == (r % 2 == 0)) {
        benchmark::RegisterBenchmark(ours.c_str(), BM_TransportTimer)->MinTime(0.2);
      } else {
        benchmark::RegisterBenchmark(base.c_str(), BM_RuntimeTimer)->MinTime(0.2);
      }
    }
    rounds.emplace_back(ours + suffix, base + suffix);
  }
  plimb::tesk::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratio (>= 1 means the transport's timer is at least as fast):\n");
  reporter.PrintRoundRatio("deadlines/s, transport / runtime timer", rounds, true);
  std::vector<double> ours, base;
  for (const auto& [o, b] : rounds) {
    ours.push_back(reporter.Figure(o, "allocs_per_deadline"));
    base.push_back(reporter.Figure(b, "allocs_per_deadline"));
  }
  std::printf("heap allocations per deadline: transport %.2f, runtime %.2f (medians)\n",
              plimb::tesk::bench::SpreadOf(ours).median,
              plimb::tesk::bench::SpreadOf(base).median);
  benchmark::Shutdown();
  return 0;
}
