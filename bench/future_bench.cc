// Futures and promises against std::promise/std::future, in the same run.
//
// Each iteration hands a fresh promise to a second thread, which fulfils it,
// while the benchmark thread takes the result. With a continuation, the
// callback runs on the fulfilling thread and takes the result there (ours
// through Then; the std baseline calls the same callback right after
// set_value, as it has no continuations). Both sides share the same hand-off
// machinery, so the difference is the future itself. Prints the ratios at
// the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include "common/coordinator/future/future.h"
#include "common/coordinator/future/promise.h"
#include "common/coordinator/kv_results.h"
#include "ratio_reporter.h"

namespace {

using plimb::tesk::common::coordinator::PutResult;
namespace cf = plimb::tesk::common::coordinator::future;

void CpuRelax() { __builtin_ia32_pause(); }

// A second thread that runs one posted job at a time: spins on a one-slot
// mailbox, runs the job, then marks it done.
class Fulfiller {
 public:
  Fulfiller() : thread_([this] { Loop(); }) {}
  ~Fulfiller() {
    stop_.store(true, std::memory_order_release);
    thread_.join();
  }

  // Runs fn(arg) on the fulfilling thread.
  void Post(void (*fn)(void*), void* arg) {
    arg_ = arg;
    done_.store(false, std::memory_order_relaxed);
    job_.store(fn, std::memory_order_release);
  }
  // Spins until the posted job has returned (so its frames no longer touch
  // the promise the benchmark thread is about to destroy).
  void WaitDone() const {
    while (!done_.load(std::memory_order_acquire)) CpuRelax();
  }

 private:
  void Loop() {
    while (!stop_.load(std::memory_order_acquire)) {
      auto fn = job_.exchange(nullptr, std::memory_order_acquire);
      if (fn == nullptr) {
        CpuRelax();
        continue;
      }
      fn(arg_);
      done_.store(true, std::memory_order_release);
    }
  }

  std::atomic<void (*)(void*)> job_{nullptr};
  void* arg_ = nullptr;  // published by the release store of job_
  std::atomic<bool> done_{true};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

PutResult Sample() {
  PutResult r;
  r.revision = 42;
  return r;
}

void BM_CoordinatorFuture(benchmark::State& state) {
  Fulfiller worker;
  for (auto _ : state) {
    cf::Promise<PutResult> promise;
    cf::Future<PutResult> future = promise.GetFuture();
    worker.Post([](void* p) { static_cast<cf::Promise<PutResult>*>(p)->SetResult(Sample()); },
                &promise);
    PutResult r = future.Get();
    benchmark::DoNotOptimize(r.revision);
    worker.WaitDone();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StdFuture(benchmark::State& state) {
  Fulfiller worker;
  for (auto _ : state) {
    std::promise<PutResult> promise;
    std::future<PutResult> future = promise.get_future();
    worker.Post([](void* p) { static_cast<std::promise<PutResult>*>(p)->set_value(Sample()); },
                &promise);
    PutResult r = future.get();
    benchmark::DoNotOptimize(r.revision);
    worker.WaitDone();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CoordinatorFutureThen(benchmark::State& state) {
  Fulfiller worker;
  int64_t seen = 0;
  for (auto _ : state) {
    cf::Promise<PutResult> promise;
    promise.GetFuture().Then([&seen](cf::Future<PutResult> f) { seen += f.Get().revision; });
    worker.Post([](void* p) { static_cast<cf::Promise<PutResult>*>(p)->SetResult(Sample()); },
                &promise);
    worker.WaitDone();
  }
  benchmark::DoNotOptimize(seen);
  state.SetItemsProcessed(state.iterations());
}

void BM_StdFutureThen(benchmark::State& state) {
  struct Job {
    std::promise<PutResult> promise;
    std::future<PutResult> future;
    std::function<void(std::future<PutResult>&)> continuation;
  };
  Fulfiller worker;
  int64_t seen = 0;
  for (auto _ : state) {
    Job job;
    job.future = job.promise.get_future();
    job.continuation = [&seen](std::future<PutResult>& f) { seen += f.get().revision; };
    worker.Post(
        [](void* p) {
          auto* j = static_cast<Job*>(p);
          j->promise.set_value(Sample());
          j->continuation(j->future);
        },
        &job);
    worker.WaitDone();
  }
  benchmark::DoNotOptimize(seen);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CoordinatorFuture)->UseRealTime();
BENCHMARK(BM_StdFuture)->UseRealTime();
BENCHMARK(BM_CoordinatorFutureThen)->UseRealTime();
BENCHMARK(BM_StdFutureThen)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  plimb::tesk::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios (>= 1 means at least as fast as the baseline):\n");
  reporter.PrintRatio("fulfil + get across threads, ours / std", "BM_CoordinatorFuture/real_time",
                      "BM_StdFuture/real_time", true);
  reporter.PrintRatio("fulfil + continuation, ours / std", "BM_CoordinatorFutureThen/real_time",
                      "BM_StdFutureThen/real_time", true);
  benchmark::Shutdown();
  return 0;
}
