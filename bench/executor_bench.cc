// Throughput of DynamicExecutor against boost::asio::thread_pool with the
// same number of threads, for empty tasks and for tasks of about 1 us, and
// the cost of scheduling and cancelling one timer task against a plain
// ordered map under a mutex. Prints each ratio at the end.
//
// Each iteration submits a batch of tasks from the benchmark thread and waits
// until all have run, so a figure is tasks per second end to end.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/executor/dynamic_executor.h"
#include "common/executor/timed_executor_impl.h"

#include "ratio_reporter.h"

namespace {

using plimb::tesk::common::DynamicExecutor;
using plimb::tesk::common::DynamicExecutorOptions;

constexpr int kThreads = 8;
constexpr int kBatch = 20000;

// Spins for about `ns` nanoseconds: a task that does some work.
void Spin(int64_t ns) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
  while (std::chrono::steady_clock::now() < until) {
  }
}

void WaitForCount(const std::atomic<int>& done, int count) {
  while (done.load(std::memory_order_acquire) < count) std::this_thread::yield();
}

void BM_DynamicExecutor(benchmark::State& state) {
  const int64_t work_ns = state.range(0);
  DynamicExecutor pool(DynamicExecutorOptions{kThreads, kThreads});
  pool.Start();
  std::atomic<int> done{0};
  for (auto _ : state) {
    done.store(0);
    for (int i = 0; i < kBatch; ++i) {
      pool.DoExecute(__FILE__, __LINE__, [&done, work_ns] {
        if (work_ns > 0) Spin(work_ns);
        done.fetch_add(1, std::memory_order_release);
      });
    }
    WaitForCount(done, kBatch);
  }
  pool.Join();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_AsioThreadPool(benchmark::State& state) {
  const int64_t work_ns = state.range(0);
  boost::asio::thread_pool pool(kThreads);
  std::atomic<int> done{0};
  for (auto _ : state) {
    done.store(0);
    for (int i = 0; i < kBatch; ++i) {
      boost::asio::post(pool, [&done, work_ns] {
        if (work_ns > 0) Spin(work_ns);
        done.fetch_add(1, std::memory_order_release);
      });
    }
    WaitForCount(done, kBatch);
  }
  pool.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The timer holds an earlier task, as a busy timer does, so a new task does
// not wake the timer thread.
void BM_TimerScheduleCancel(benchmark::State& state) {
  auto timer = plimb::tesk::common::NewTimer();
  timer->Start();
  const auto due = std::chrono::steady_clock::now() + std::chrono::hours(1);
  timer->DoExecuteAt(__FILE__, __LINE__, due - std::chrono::minutes(1), [] {});
  for (auto _ : state) {
    const uint64_t id = timer->DoExecuteAt(__FILE__, __LINE__, due, [] {});
    benchmark::DoNotOptimize(timer->Cancel(id));
  }
  timer->Join();
}

// Baseline: the same insert and erase on a bare ordered map under a mutex.
void BM_MapInsertErase(benchmark::State& state) {
  std::mutex mutex;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> map;
  const auto due = std::chrono::steady_clock::now() + std::chrono::hours(1);
  for (auto _ : state) {
    std::function<void()> task = [] {};
    std::lock_guard<std::mutex> lock(mutex);
    auto it = map.emplace(due, std::move(task));
    map.erase(it);
  }
}

BENCHMARK(BM_DynamicExecutor)->Arg(0)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsioThreadPool)->Arg(0)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimerScheduleCancel);
BENCHMARK(BM_MapInsertErase);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  plimb::tesk::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios (>= 1 means at least as fast as the baseline):\n");
  reporter.PrintRatio("empty tasks/s, DynamicExecutor / asio pool", "BM_DynamicExecutor/0/real_time",
                      "BM_AsioThreadPool/0/real_time", true);
  reporter.PrintRatio("1us tasks/s, DynamicExecutor / asio pool",
                      "BM_DynamicExecutor/1000/real_time", "BM_AsioThreadPool/1000/real_time",
                      true);
  reporter.PrintRatio("timer schedule+cancel, map baseline / timer", "BM_TimerScheduleCancel",
                      "BM_MapInsertErase", false);
  benchmark::Shutdown();
  return 0;
}
