// EtcdKV against raw gRPC, both talking to the same real etcd (data on a
// memory-backed folder) in the same run.
//
// Baseline: the benchmark thread drives raw asynchronous calls on a
// completion queue of its own, keeping the same number in flight, on a
// channel with the same arguments and service configuration as the client's.
// Ours: the benchmark thread keeps that many futures in flight and waits on
// the oldest one before it issues the next call; the client's completion
// thread does the rest. A Put of ours reads its key back, so its baseline is a
// raw Put followed by a raw Range of the same key.
//
// Prints at the end: the throughput ratios (in flight 1 is also the latency
// ratio) and the resident memory of one idle client.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/coordinator/etcd/etcd_client.h"
#include "common/coordinator/etcd/etcd_kv.h"
#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"
#include "ratio_reporter.h"
#include "support/etcd_server_process.h"
#include "support/scoped_config_file.h"
#include "tesk_log/tesk_log.h"

namespace {

namespace coord = plimb::tesk::common::coordinator;
namespace etcd = plimb::tesk::common::coordinator::etcd;
using plimb::tesk::testing::EtcdServerProcess;

EtcdServerProcess* g_etcd = nullptr;
std::shared_ptr<coord::Client> g_client;

const std::string kKey = "bench/key";
const std::string kValue(100, 'v');

std::shared_ptr<grpc::Channel> RawChannel() {
  return grpc::CreateCustomChannel(g_etcd->endpoint(), grpc::InsecureChannelCredentials(),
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

  // Completes `operations` operations.
  void Run(int64_t operations) {
    int64_t started = 0;
    int64_t done = 0;
    for (size_t i = 0; i < slots_.size() && started < operations; ++i, ++started) Step(i, 0);
    while (done < operations) {
      void* tag;
      bool ok;
      if (!cq_.Next(&tag, &ok)) return;
      const size_t i = reinterpret_cast<uintptr_t>(tag);
      Slot& slot = slots_[i];
      if (!slot.status.ok()) std::abort();
      if (slot.step + 1 < steps_) {
        Step(i, slot.step + 1);
        continue;
      }
      ++done;
      if (started < operations) {
        ++started;
        Step(i, 0);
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
  };

  // Step 0 of a two-step operation is the Put, every other step a Range.
  void Step(size_t i, int step) {
    Slot& slot = slots_[i];
    slot.context = std::make_unique<grpc::ClientContext>();
    slot.context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(15));
    slot.step = step;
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
  for (auto _ : state) driver.Run(1000);
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_RawPutRange(benchmark::State& state) {
  RawDriver driver(static_cast<int>(state.range(0)), 2);
  for (auto _ : state) driver.Run(500);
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
  for (auto _ : state) {
    RunOurs(static_cast<int>(state.range(0)), 1000, [&] { return kv.Get(key, {}); });
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_EtcdPut(benchmark::State& state) {
  coord::KV& kv = *g_client->kv;
  const coord::Bytes key(kKey);
  const coord::Bytes value(kValue);
  for (auto _ : state) {
    RunOurs(static_cast<int>(state.range(0)), 500, [&] { return kv.Put(key, value, {}); });
  }
  state.SetItemsProcessed(state.iterations() * 500);
}

BENCHMARK(BM_RawRange)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->UseRealTime();
BENCHMARK(BM_EtcdGet)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->UseRealTime();
BENCHMARK(BM_RawPutRange)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(BM_EtcdPut)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// The resident memory that idle, connected clients add, each built and used
// for one read: the first client (it pays for gRPC's one-time set-up, such as
// the connection that later channels to the same server share), then the
// mean of several more.
struct IdleClientMemory {
  double first_mib;
  double each_further_mib;
};

IdleClientMemory MeasureIdleClients() {
  constexpr int kClients = 8;
  constexpr double kMiB = 1024.0 * 1024.0;
  coord::ClientConf conf;
  conf.endpoints = g_etcd->endpoint();
  conf.auth_token_ttl = 300;
  std::vector<std::shared_ptr<coord::Client>> clients;
  const int64_t start = ResidentBytes();
  clients.push_back(etcd::NewClient(conf));
  clients.back()->kv->Get(kKey, {}).Get();
  const int64_t after_first = ResidentBytes();
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(etcd::NewClient(conf));
    clients.back()->kv->Get(kKey, {}).Get();
  }
  return {static_cast<double>(after_first - start) / kMiB,
          static_cast<double>(ResidentBytes() - after_first) / kClients / kMiB};
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string why_not = EtcdServerProcess::Unavailable();
  if (!why_not.empty()) {
    std::printf("etcd_kv_bench: skipped: %s\n", why_not.c_str());
    return 0;
  }
  // As a deployment's log settings would: the per-call records are debug.
  plimb::tesk::Logger::SetCoreSeverityLvl(boost::log::trivial::warning);
  plimb::tesk::testing::ScopedConfigFile no_options("");
  EtcdServerProcess::Options options;
  if (std::filesystem::is_directory("/dev/shm")) options.parent_dir = "/dev/shm";
  EtcdServerProcess server(options);
  server.Start();
  g_etcd = &server;
  coord::ClientConf conf;
  conf.endpoints = server.endpoint();
  conf.auth_token_ttl = 300;
  g_client = etcd::NewClient(conf);
  if (g_client == nullptr || g_client->kv->Put(kKey, kValue, {}).Get().error) {
    std::printf("etcd_kv_bench: no client\n");
    return 1;
  }

  plimb::tesk::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  for (const char* n : {"1", "16", "64", "256"}) {
    const std::string what = std::string("Get/s, ") + n + " in flight / raw Range (>= 0.9)";
    reporter.PrintRatio(what.c_str(), std::string("BM_EtcdGet/") + n + "/real_time",
                        std::string("BM_RawRange/") + n + "/real_time", true);
  }
  for (const char* n : {"1", "16", "64"}) {
    const std::string what = std::string("Put/s, ") + n + " in flight / raw Put+Range (>= 0.9)";
    reporter.PrintRatio(what.c_str(), std::string("BM_EtcdPut/") + n + "/real_time",
                        std::string("BM_RawPutRange/") + n + "/real_time", true);
  }
  g_client.reset();
  // Measured in a process whose only client so far is gone: gRPC's set-up
  // stays, so "first" is an upper bound of what one idle client costs.
  const IdleClientMemory memory = MeasureIdleClients();
  std::printf("RSS of one idle client: %.2f MiB first, %.2f MiB each further (<= 10)\n",
              memory.first_mib, memory.each_further_mib);
  return 0;
}
