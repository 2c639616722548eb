// EtcdKV against raw gRPC, both talking to the same real etcd (data on a
// memory-backed folder).
//
// Each side runs in a process of its own (process_rounds.h), in interleaved
// rounds, and the figures are medians over the rounds: the raw baseline's
// process never holds a client of ours, so none of our threads (idle or not)
// takes part in its polling. Ours is the full client as a user builds it,
// Builder("etcd", ...): key-value, watcher, lease manager and lock.
//
// Baseline: the benchmark thread drives raw asynchronous calls on a
// completion queue of its own, keeping the same number in flight and
// starting the next operation when the oldest one has completed, as ours
// does, on a channel with the same arguments and service configuration as the
// client's.
// Ours: the benchmark thread keeps that many futures in flight and waits on
// the oldest one before it issues the next call; the client's completion
// thread does the rest. A Put of ours reads its key back, so its baseline is a
// raw Put followed by a raw Range of the same key, the Range started when the
// Put completes, as ours does. The baseline's requests are built once; ours
// builds each from the caller's key and value, as any user's call must.
//
// Prints at the end: the throughput ratios (in flight 1 is also the latency
// ratio), CPU, context switches and minor page faults per call of the whole
// process of each side, and what one idle client costs (CPU, threads,
// resident memory), measured in a process of its own. Then each target
// against the confidence interval of its median ratio: met, missed, or
// undecided (the interval straddles it). The targets: throughput at least
// 0.9 of raw at 1 in flight and 0.95 beyond, CPU per call at most 1.2 times
// raw's.
//
// Throughput on three shared cores (etcd, gRPC's threads and ours take
// turns on them) drifts by half and more over tens of seconds, both sides
// alike. So each ratio's two figures are measured back to back: a round runs
// one child per side for each workload and number in flight, alternating
// which side goes first; and the defaults, 15 rounds of 0.5 s per benchmark
// (about four minutes), narrow the median's interval to a few hundredths,
// where 5 rounds of whole sides, 8 benchmarks each, could not tell 0.93 from 1.
//
//   etcd_kv_bench [--rounds=15] [--in_flight=1,16,64,256] [--ops=get,put]
//                 [--idle_seconds=10] [--benchmark_min_time=0.5]

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/coordinator/builder.h"
#include "common/coordinator/etcd/etcd_client.h"
#include "kx_etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"
#include "process_rounds.h"
#include "support/etcd_server_process.h"
#include "support/scoped_config_file.h"
#include "tesk_log/tesk_log.h"

namespace {

namespace coord = plimb::tesk::common::coordinator;
namespace etcd = plimb::tesk::common::coordinator::etcd;
namespace bench = plimb::tesk::bench;
namespace etcdserverpb = plimb::tesk::etcdserverpb;
using plimb::tesk::testing::EtcdServerProcess;

// The etcd endpoint, given to the children as --endpoint.
std::string g_endpoint;
// The "ours" child's client; none in any other process.
std::shared_ptr<coord::Client> g_client;

const std::string kKey = "bench/key";
const std::string kValue(100, 'v');

std::shared_ptr<grpc::Channel> RawChannel() {
  return grpc::CreateCustomChannel(g_endpoint, grpc::InsecureChannelCredentials(),
                                   etcd::MakeChannelArguments(""));
}

// Raw asynchronous calls on the caller's own completion queue: `in_flight`
// operations at a time; an operation is `steps` calls in sequence (Range; or
// Put then Range), each started when the previous one completed.
class RawDriver {
 public:
  RawDriver(int in_flight, int steps)
      : stub_(etcdserverpb::KV::NewStub(RawChannel())), slots_(in_flight), steps_(steps) {
    put_.set_key(kKey);
    put_.set_value(kValue);
    range_.set_key(kKey);
  }
  ~RawDriver() {
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }

  // Completes `operations` operations, oldest first, as ours does: operation
  // k runs in slot k % in_flight, and the next one starts only once the
  // oldest outstanding one has completed (refilling whichever slot completes
  // first would keep more calls in flight than a caller waiting on the oldest
  // future does).
  void Run(int64_t operations) {
    const int64_t n = static_cast<int64_t>(slots_.size());
    int64_t started = 0;
    int64_t done = 0;
    for (; started < n && started < operations; ++started) Step(started % n, 0);
    while (done < operations) {
      if (slots_[done % n].finished) {
        ++done;
        if (started < operations) Step(started++ % n, 0);
        continue;
      }
      void* tag;
      bool ok;
      if (!cq_.Next(&tag, &ok)) return;
      const size_t i = reinterpret_cast<uintptr_t>(tag);
      Slot& slot = slots_[i];
      if (!slot.status.ok()) std::abort();
      if (slot.step + 1 < steps_) {
        Step(i, slot.step + 1);
      } else {
        slot.finished = true;
      }
    }
  }

 private:
  struct Slot {
    std::unique_ptr<grpc::ClientContext> context;
    grpc::Status status;
    etcdserverpb::PutResponse put;
    etcdserverpb::RangeResponse range;
    int step = 0;
    bool finished = false;  // its operation's last call completed
  };

  // Step 0 of a two-step operation is the Put, every other step a Range.
  void Step(size_t i, int step) {
    Slot& slot = slots_[i];
    slot.context = std::make_unique<grpc::ClientContext>();
    slot.context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(15));
    slot.step = step;
    slot.finished = false;
    void* tag = reinterpret_cast<void*>(i);
    if (steps_ == 2 && step == 0) {
      stub_->AsyncPut(slot.context.get(), put_, &cq_).release()->Finish(&slot.put, &slot.status, tag);
    } else {
      stub_->AsyncRange(slot.context.get(), range_, &cq_).release()->Finish(&slot.range, &slot.status, tag);
    }
  }

  std::unique_ptr<etcdserverpb::KV::Stub> stub_;
  grpc::CompletionQueue cq_;
  std::vector<Slot> slots_;
  const int steps_;
  etcdserverpb::PutRequest put_;
  etcdserverpb::RangeRequest range_;
};

void BM_RawRange(benchmark::State& state) {
  RawDriver driver(static_cast<int>(state.range(0)), 1);
  bench::ProcessUsage usage;
  for (auto _ : state) driver.Run(1000);
  usage.Report(state, state.iterations() * 1000);
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_RawPutRange(benchmark::State& state) {
  RawDriver driver(static_cast<int>(state.range(0)), 2);
  bench::ProcessUsage usage;
  for (auto _ : state) driver.Run(500);
  usage.Report(state, state.iterations() * 500);
  state.SetItemsProcessed(state.iterations() * 500);
}

// Keeps `in_flight` futures of `issue()` outstanding, waiting on the oldest.
template <typename Issue>
void RunOurs(int in_flight, int64_t operations, Issue issue) {
  std::deque<decltype(issue())> pending;
  for (int64_t i = 0; i < operations; ++i) {
    if (static_cast<int>(pending.size()) == in_flight) {
      if (pending.front().Get().error) std::abort();
      pending.pop_front();
    }
    pending.push_back(issue());
  }
  for (auto& future : pending) {
    if (future.Get().error) std::abort();
  }
}

void BM_EtcdGet(benchmark::State& state) {
  coord::KV& kv = *g_client->kv;
  const coord::Bytes key(kKey);
  bench::ProcessUsage usage;
  for (auto _ : state) {
    RunOurs(static_cast<int>(state.range(0)), 1000, [&] { return kv.Get(key, {}); });
  }
  usage.Report(state, state.iterations() * 1000);
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_EtcdPut(benchmark::State& state) {
  coord::KV& kv = *g_client->kv;
  const coord::Bytes key(kKey);
  const coord::Bytes value(kValue);
  bench::ProcessUsage usage;
  for (auto _ : state) {
    RunOurs(static_cast<int>(state.range(0)), 500, [&] { return kv.Put(key, value, {}); });
  }
  usage.Report(state, state.iterations() * 500);
  state.SetItemsProcessed(state.iterations() * 500);
}

BENCHMARK(BM_RawRange)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->UseRealTime();
BENCHMARK(BM_EtcdGet)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->UseRealTime();
BENCHMARK(BM_RawPutRange)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->UseRealTime();
BENCHMARK(BM_EtcdPut)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->UseRealTime();

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

int ThreadCount() {
  int threads = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) threads += entry->d_name[0] != '.' ? 1 : 0;
    closedir(tasks);
  }
  return threads;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::shared_ptr<coord::Client> NewClient() {
  return coord::Builder("etcd", g_endpoint).AuthTokenTTL(300).NewClient();
}

// The "idle" child: what one idle, connected client costs, in a process that
// had no client before. The CPU and the threads of one client (no leases,
// no watches, no lock held) over `idle_seconds` after its one read; then the
// resident memory of the first client (it pays for gRPC's one-time set-up,
// such as the connection that later channels to the same server share, so it
// is an upper bound) and the mean of several more, each built and used for
// one read.
int MeasureIdleClient(double idle_seconds) {
  constexpr int kClients = 8;
  constexpr double kMiB = 1024.0 * 1024.0;
  const int threads_before = ThreadCount();
  const int64_t start = ResidentBytes();
  std::vector<std::shared_ptr<coord::Client>> clients;
  clients.push_back(NewClient());
  if (clients.back() == nullptr || clients.back()->kv->Get(kKey, {}).Get().error) return 1;
  const int64_t after_first = ResidentBytes();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settle after the read
  const double cpu_start = CpuSeconds();
  const auto wall_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
  const double cpu = CpuSeconds() - cpu_start;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const int threads = ThreadCount();
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(NewClient());
    if (clients.back() == nullptr || clients.back()->kv->Get(kKey, {}).Get().error) return 1;
  }
  std::printf("idle client (process of its own, %.0f s): %.3f%% of a core, %d threads (%d before it)\n",
              wall, 100.0 * cpu / wall, threads, threads_before);
  std::printf("RSS of one idle client: %.2f MiB first, %.2f MiB each further (<= 10)\n",
              static_cast<double>(after_first - start) / kMiB,
              static_cast<double>(ResidentBytes() - after_first) / kClients / kMiB);
  return 0;
}

// A child: runs its side against the parent's etcd.
int RunChild(int argc, char** argv, const std::string& side) {
  // As a deployment's log settings would: the per-call records are debug.
  plimb::tesk::Logger::SetCoreSeverityLvl(boost::log::trivial::warning);
  plimb::tesk::testing::ScopedConfigFile no_options("");
  g_endpoint = bench::FlagValue(argc, argv, "endpoint");
  if (side == "idle") {
    const std::string seconds = bench::FlagValue(argc, argv, "idle_seconds");
    return MeasureIdleClient(seconds.empty() ? 10.0 : std::atof(seconds.c_str()));
  }
  if (side == "ours") {
    g_client = NewClient();
    if (g_client == nullptr || g_client->kv->Put(kKey, kValue, {}).Get().error) {
      std::printf("etcd_kv_bench: no client\n");
      return 1;
    }
  }
  const int status = bench::RunSide(argc, argv);
  g_client.reset();
  return status;
}


// The items of a comma-separated flag, or `fallback` when it is not given.
std::vector<std::string> ListFlag(int argc, char** argv, const char* name,
                                  std::vector<std::string> fallback) {
  const std::string value = bench::FlagValue(argc, argv, name);
  if (value.empty()) return fallback;
  std::vector<std::string> items;
  size_t begin = 0;
  while (begin <= value.size()) {
    const size_t end = std::min(value.find(',', begin), value.size());
    if (end > begin) items.push_back(value.substr(begin, end - begin));
    begin = end + 1;
  }
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string side = bench::ChildSide(argc, argv);
  if (!side.empty()) {
    benchmark::Initialize(&argc, argv);
    return RunChild(argc, argv, side);
  }

  const std::string why_not = EtcdServerProcess::Unavailable();
  if (!why_not.empty()) {
    std::printf("etcd_kv_bench: skipped: %s\n", why_not.c_str());
    return 0;
  }
  const std::string rounds_flag = bench::FlagValue(argc, argv, "rounds");
  const int rounds = rounds_flag.empty() ? 15 : std::atoi(rounds_flag.c_str());
  const std::vector<std::string> in_flight =
      ListFlag(argc, argv, "in_flight", {"1", "16", "64", "256"});
  const std::vector<std::string> ops = ListFlag(argc, argv, "ops", {"get", "put"});
  const bool get = std::find(ops.begin(), ops.end(), "get") != ops.end();
  const bool put = std::find(ops.begin(), ops.end(), "put") != ops.end();
  // One group per workload and number in flight: its raw child and ours run
  // back to back.
  std::vector<std::vector<bench::Side>> groups;
  auto add = [&](const char* raw, const char* ours) {
    for (const std::string& n : in_flight) {
      groups.push_back({{"raw", std::string("^") + raw + "/" + n + "/"},
                        {"ours", std::string("^") + ours + "/" + n + "/"}});
    }
  };
  if (get) add("BM_RawRange", "BM_EtcdGet");
  if (put) add("BM_RawPutRange", "BM_EtcdPut");

  EtcdServerProcess::Options options;
  if (std::filesystem::is_directory("/dev/shm")) options.parent_dir = "/dev/shm";
  EtcdServerProcess server(options);
  server.Start();
  const std::string load_before = bench::LoadAverage();
  std::vector<std::string> extra = {"--endpoint=" + server.endpoint()};
  if (bench::FlagValue(argc, argv, "benchmark_min_time").empty()) {
    extra.push_back("--benchmark_min_time=0.5");
  }
  const bench::Rounds results = bench::RunGroupedRounds(argc, argv, groups, rounds, extra);
  const std::string load_after = bench::LoadAverage();

  std::printf("\nraw gRPC baseline: in a process of its own, with no client of ours in it;\n"
              "ours: the full client (Builder(\"etcd\", ...)) in another. Medians over rounds,\n"
              "with the median's confidence interval (order statistics) and the range.\n"
              "load average before %s, after %s\n\n",
              load_before.c_str(), load_after.c_str());
  struct Line {
    std::string what;
    double target;
    bench::Comparison comparison;
  };
  std::vector<Line> lines;
  auto compare = [&](const char* op, const char* ours, const char* raw, const char* raw_what) {
    for (const std::string& n : in_flight) {
      const std::string what = std::string(op) + "/s, " + n + " in flight / raw " + raw_what;
      lines.push_back({std::string(op) + " " + n + " in flight", n == "1" ? 0.9 : 0.95,
                       bench::PrintComparison(results, what.c_str(), "ours",
                                              std::string(ours) + "/" + n + "/real_time", "raw",
                                              std::string(raw) + "/" + n + "/real_time")});
    }
  };
  if (get) compare("Get", "BM_EtcdGet", "BM_RawRange", "Range");
  if (put) compare("Put", "BM_EtcdPut", "BM_RawPutRange", "Put+Range");
  std::printf("\ntargets, against the median's confidence interval:\n");
  for (const Line& line : lines) {
    bench::PrintVerdict(line.what, line.comparison.ratio, line.target, true);
  }
  for (const Line& line : lines) {
    bench::PrintVerdict(line.what + ", CPU/call", line.comparison.cpu_ratio, 1.2, false);
  }
  std::printf("\n");
  std::vector<std::string> idle = {argv[0], "--side=idle", "--endpoint=" + server.endpoint()};
  const std::string idle_seconds = bench::FlagValue(argc, argv, "idle_seconds");
  if (!idle_seconds.empty()) idle.push_back("--idle_seconds=" + idle_seconds);
  if (!bench::RunChild(idle)) std::printf("idle client: the child failed\n");
  std::printf("load average at the end %s\n", bench::LoadAverage().c_str());
  return 0;
}
