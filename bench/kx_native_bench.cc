// The gateway's round trips over the native back end against bare transport
// calls of the same messages to the same fake index server:
//  - Kx_PutKV against KvService Put of the same request;
//  - Kx_GetKV against KvService GetRange of the same request;
// each from 1 and from 16 threads. Every round runs the three variants of
// each workload back to back (Kx, bare asynchronous, bare synchronous; the
// order rotates from round to round), and the run ends with the median of
// the rounds' ratios and their spread, so that a loaded machine moves the
// spread rather than the verdict.
//
// What shares what: the fake cluster serves from a process of its own
// (forked before this one starts any thread), so the figures and the CPU
// counted are the client's alone. The library is open only during its own
// runs (Kx_Open before, Kx_Close after): no client of ours is alive while the
// bare calls run. The bare calls use a channel of their own in their own
// connection group, so they never share the library's connection.
//
//   kx_native_bench [--rounds=N] [Google Benchmark flags]

#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/rpc/channel.h"
#include "common/rpc/closure.h"
#include "common/rpc/controller.h"
#include "common/tesk_proto/service_rpc.pb.h"
#include "fakes/cluster_process.h"
#include "gateway/kx_teskdb.h"
#include "ratio_reporter.h"
#include "support/scoped_config_file.h"

namespace {

namespace rpc = plimb::tesk::rpc;
using plimb::tesk::bench::RatioReporter;

constexpr char kKey[] = "/bench/volume/key";
constexpr size_t kValueSize = 100;
constexpr int kCallsPerIteration = 200;
constexpr int kWarmUpCalls = 50;
constexpr int kDefaultRounds = 15;
constexpr const char* kBareGroup = "bench_bare";
constexpr const char* kCpuCounter = "client_cpu_us_per_call";

// ---- what every run shares -----------------------------------------------

struct Setup {
  std::vector<char> key;
  std::vector<char> value;
  teskrpcpb::KvBatchPutRequest put;
  teskrpcpb::KvRangeGetRequest get;
  std::string index_server;
  // The bare calls' channel, alive during their runs only.
  std::unique_ptr<rpc::Channel> channel;
};

Setup* setup = nullptr;

std::unique_ptr<rpc::Channel> NewBareChannel() {
  rpc::ChannelOptions options;
  options.connect_timeout_ms = 1000;
  options.timeout_ms = 10000;
  options.connection_group = kBareGroup;
  auto channel = std::make_unique<rpc::Channel>();
  if (channel->Init(setup->index_server.c_str(), &options) != 0) return nullptr;
  return channel;
}

double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Counts the process's CPU over the timed loop of a run (thread 0 only, so
// that the summed counter is the process's) per call of every thread.
class CpuPerCall {
 public:
  explicit CpuPerCall(const benchmark::State& state)
      : first_(state.thread_index() == 0), start_(first_ ? ProcessCpuSeconds() : 0) {}
  void Report(benchmark::State& state) const {
    const double calls =
        static_cast<double>(state.iterations()) * kCallsPerIteration * state.threads();
    if (first_ && calls > 0) {
      state.counters[kCpuCounter] = (ProcessCpuSeconds() - start_) * 1e6 / calls;
    }
  }

 private:
  const bool first_;
  const double start_;
};

enum class Workload { kPut, kGet };
enum class Variant { kKx, kBareAsync, kBareSync };

bool KxCall(Workload workload) {
  if (workload == Workload::kPut) return Kx_PutKV(setup->key.data(), setup->value.data()) == 0;
  char* value = nullptr;
  if (Kx_GetKV(setup->key.data(), &value) != 0) return false;
  free_one(value);
  return true;
}

// One asynchronous call's end, waited for by the calling thread.
class Waiter {
 public:
  void Signal() {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_one();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    done_ = false;
  }

 private:
  std::mutex mu_;  // guards done_
  std::condition_variable cv_;
  bool done_ = false;
};

// Bare calls on the run's channel, one at a time per thread.
class BareCaller {
 public:
  explicit BareCaller(bool async) : async_(async), stub_(setup->channel.get()) {}

  bool Call(Workload workload) {
    cntl_.Reset();
    google::protobuf::Closure* done =
        async_ ? rpc::NewCallback(&waiter_, &Waiter::Signal) : nullptr;
    if (workload == Workload::kPut) {
      stub_.Put(&cntl_, &setup->put, &put_, done);
    } else {
      stub_.GetRange(&cntl_, &setup->get, &get_, done);
    }
    if (async_) waiter_.Wait();
    if (cntl_.Failed()) return false;
    return workload == Workload::kPut ? put_.records_size() == 1 : get_.kvs_size() == 1;
  }

 private:
  const bool async_;
  teskrpcpb::KvService_Stub stub_;
  rpc::Controller cntl_;
  teskrpcpb::KvBatchPutResponse put_;
  teskrpcpb::KvRangeGetResponse get_;
  Waiter waiter_;
};

void Run(benchmark::State& state, Workload workload, Variant variant) {
  BareCaller bare(variant == Variant::kBareAsync);
  const CpuPerCall cpu(state);
  for (auto _ : state) {
    for (int i = 0; i < kCallsPerIteration; ++i) {
      const bool ok = variant == Variant::kKx ? KxCall(workload) : bare.Call(workload);
      if (!ok) {
        state.SkipWithError("a call failed");
        return;
      }
    }
  }
  cpu.Report(state);
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
}

// Setup and Teardown of the runs (once per run, before and after its
// threads; not timed). A run warms its connection up first.
void OpenLibrary(const benchmark::State&) {
  if (Kx_Open() != 0) std::fprintf(stderr, "kx_native_bench: Kx_Open failed\n");
  for (int i = 0; i < kWarmUpCalls; ++i) KxCall(i % 2 == 0 ? Workload::kPut : Workload::kGet);
}
void CloseLibrary(const benchmark::State&) { Kx_Close(); }
void OpenChannel(const benchmark::State&) {
  setup->channel = NewBareChannel();
  BareCaller warm(false);
  for (int i = 0; i < kWarmUpCalls; ++i) warm.Call(i % 2 == 0 ? Workload::kPut : Workload::kGet);
}
void CloseChannel(const benchmark::State&) { setup->channel.reset(); }

// ---- rounds ----------------------------------------------------------------

struct Case {
  Workload workload;
  int threads;
  int iterations;  // per thread, fixed so that a run is one call of the function
  const char* label;
  const char* kx_name;
  const char* bare_name;
};

constexpr Case kCases[] = {
    {Workload::kPut, 1, 30, "Put, 1 thread", "Kx_PutKV", "Put"},
    {Workload::kPut, 16, 8, "Put, 16 threads", "Kx_PutKV", "Put"},
    {Workload::kGet, 1, 30, "Get, 1 thread", "Kx_GetKV", "GetRange"},
    {Workload::kGet, 16, 8, "Get, 16 threads", "Kx_GetKV", "GetRange"},
};
constexpr Variant kVariants[] = {Variant::kKx, Variant::kBareAsync, Variant::kBareSync};
constexpr const char* kVariantNames[] = {"kx", "bare_async", "bare_sync"};

// The registered name of a run, and the full name Google Benchmark reports.
std::string RunName(const Case& c, Variant v, int round) {
  return std::string(c.workload == Workload::kPut ? "put" : "get") + "/" +
         kVariantNames[static_cast<int>(v)] + "/round:" + std::to_string(round);
}
std::string ReportedName(const Case& c, Variant v, int round) {
  return RunName(c, v, round) + "/iterations:" + std::to_string(c.iterations) +
         "/real_time/threads:" + std::to_string(c.threads);
}

void RegisterRounds(int rounds) {
  for (int round = 1; round <= rounds; ++round) {
    for (const Case& c : kCases) {
      for (int k = 0; k < 3; ++k) {
        const Variant v = kVariants[(k + round) % 3];
        benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(
            RunName(c, v, round).c_str(),
            [workload = c.workload, v](benchmark::State& state) { Run(state, workload, v); });
        b->Threads(c.threads)->Iterations(c.iterations)->UseRealTime();
        if (v == Variant::kKx) {
          b->Setup(OpenLibrary)->Teardown(CloseLibrary);
        } else {
          b->Setup(OpenChannel)->Teardown(CloseChannel);
        }
      }
    }
  }
}

void PrintLoad(const char* when) {
  double load[3];
  if (getloadavg(load, 3) == 3) {
    std::printf("load average %s: %.2f, %.2f, %.2f (%ld cores)\n", when, load[0], load[1],
                load[2], sysconf(_SC_NPROCESSORS_ONLN));
  }
}

void PrintResults(const RatioReporter& reporter, int rounds) {
  std::printf(
      "\nMedians over %d rounds; each round ran Kx, bare async and bare sync back to back.\n"
      "  Kx          the gateway call, Kx_PutKV / Kx_GetKV (the library open for the run only)\n"
      "  bare async  the same KvService call on a channel of its own, with a done closure that\n"
      "              runs on a transport worker and wakes the caller waiting on a condition\n"
      "              variable: the I/O thread -> worker -> caller hand-offs of any asynchronous\n"
      "              call with a user closure. Kx over it is the library's own cost (routing,\n"
      "              request and result building, the promise, the gateway's copies) minus what\n"
      "              the library saves on the hand-offs. Target: >= 0.95.\n"
      "  bare sync   the same call without a closure: the caller waits for the answer itself\n"
      "              (reference).\n"
      "No client of the library is alive during the bare runs; the fake cluster serves from its\n"
      "own process, so the CPU is the client's alone.\n"
      "Ratios >= 1: Kx at least as fast (calls/s), or at most as costly (client CPU per call).\n\n",
      rounds);
  for (const Case& c : kCases) {
    std::vector<RatioReporter::Round> vs_async, vs_sync;
    for (int round = 1; round <= rounds; ++round) {
      const std::string kx = ReportedName(c, Variant::kKx, round);
      vs_async.emplace_back(kx, ReportedName(c, Variant::kBareAsync, round));
      vs_sync.emplace_back(kx, ReportedName(c, Variant::kBareSync, round));
    }
    std::printf("%s: %s against bare %s\n", c.label, c.kx_name, c.bare_name);
    reporter.PrintRoundRatio("  calls/s, Kx / bare async", vs_async, true);
    reporter.PrintRoundRatio("  calls/s, Kx / bare sync", vs_sync, true);
    reporter.PrintRoundRatio("  client CPU us/call, bare async / Kx", vs_async, false, kCpuCounter);
    reporter.PrintRoundRatio("  client CPU us/call, bare sync / Kx", vs_sync, false, kCpuCounter);
  }
}

// Takes --rounds=N out of the arguments.
int TakeRounds(int* argc, char** argv) {
  int rounds = kDefaultRounds;
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else {
      argv[out++] = argv[i];
    }
  }
  *argc = out;
  return rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = TakeRounds(&argc, argv);
  benchmark::Initialize(&argc, argv);
  plimb::tesk::fakes::ClusterProcess cluster;  // first: the fork needs a process of one thread
  if (!cluster.Start()) return 1;
  plimb::tesk::testing::ScopedConfigFile config("");
  config.Rewrite(cluster.GatewayConfig(config.dir()));

  Setup shared;
  setup = &shared;
  const std::string value_text(kValueSize, 'v');
  shared.key.assign(kKey, kKey + sizeof(kKey));
  shared.value.assign(value_text.begin(), value_text.end());
  shared.value.push_back('\0');
  shared.index_server = cluster.index_server();
  // The requests the library sends for these calls.
  teskrpcpb::KeyValue* record = shared.put.add_records();
  record->set_key(kKey);
  record->set_value(value_text);
  shared.put.set_view_version(cluster.view_version());
  shared.put.set_shard_sn(0);
  shared.get.set_key(kKey);
  shared.get.set_view_version(cluster.view_version());
  shared.get.set_shard_sn(0);
  // The key every Get reads.
  shared.channel = NewBareChannel();
  if (shared.channel == nullptr || !BareCaller(false).Call(Workload::kPut)) {
    std::fprintf(stderr, "kx_native_bench: the index server did not take the key\n");
    return 1;
  }
  shared.channel.reset();

  RegisterRounds(rounds);
  PrintLoad("at start");
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintResults(reporter, rounds);
  PrintLoad("at end");
  benchmark::Shutdown();
  setup = nullptr;
  return 0;
}
