// The gateway's round trips over the native back end against bare transport
// calls of the same messages to the same fake index server, in one run:
//  - Kx_PutKV against KvService Put of the same request;
//  - Kx_GetKV against KvService GetRange of the same request;
// each from 1 and from 16 threads (one channel shared by all threads, as the
// library shares its io channel).
//
// The baseline is the bare asynchronous call that the library itself makes:
// started with a done closure, which runs on a transport worker and wakes the
// caller blocked on a condition variable. Ours over it is the library's own
// cost: routing, request and result building, the promise and the gateway's
// copies. Bare synchronous calls are printed for reference: they wait by
// spinning on the answer and skip the worker, which an asynchronous
// interface cannot.
// Prints each ratio (ours / bare, higher is better; the library's own cost is
// at most 10% when the ratio to the asynchronous baseline is >= 0.91).

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/rpc/channel.h"
#include "common/rpc/closure.h"
#include "common/rpc/controller.h"
#include "common/tesk_proto/service_rpc.pb.h"
#include "fakes/fake_cluster.h"
#include "gateway/kx_teskdb.h"
#include "ratio_reporter.h"
#include "support/scoped_config_file.h"

namespace {

namespace rpc = plimb::tesk::rpc;
using plimb::tesk::fakes::FakeCluster;

constexpr char kKey[] = "/bench/volume/key";
constexpr size_t kValueSize = 100;
constexpr int kCallsPerIteration = 200;

// The cluster, the open library and a bare channel to the index server,
// shared by every benchmark of the run.
struct Setup {
  FakeCluster cluster;
  std::unique_ptr<plimb::tesk::testing::ScopedConfigFile> config;
  rpc::Channel channel;
  std::vector<char> key;
  std::vector<char> value;
  teskrpcpb::KvBatchPutRequest put;
  teskrpcpb::KvRangeGetRequest get;

  bool Start() {
    if (cluster.Start() != 0) return false;
    config = std::make_unique<plimb::tesk::testing::ScopedConfigFile>("");
    // Records at info and above only, as a production gateway logs.
    const std::string log_settings = config->dir() + "/tesk_log.conf";
    std::ofstream(log_settings) << "[Core]\nFilter=\"%Severity% >= info\"\nFileDir=\""
                                << config->dir() << "\"\nTarget=\"" << config->dir() << "\"\n";
    config->Rewrite("[global]\nlog_config_file = " + log_settings +
                    "\nconnect_timeout_ms = 1000\ntimeout_ms = 10000\n[kvmaster]\nkm_addr_list = " +
                    cluster.MasterAddressList() + "\n");
    if (Kx_Open() != 0) return false;

    const std::string value_text(kValueSize, 'v');
    key.assign(kKey, kKey + sizeof(kKey));
    value.assign(value_text.begin(), value_text.end());
    value.push_back('\0');
    if (Kx_PutKV(key.data(), value.data()) != 0) return false;

    // The requests the library sends for these calls.
    teskrpcpb::KeyValue* record = put.add_records();
    record->set_key(kKey);
    record->set_value(value_text);
    put.set_view_version(static_cast<uint64_t>(cluster.view().version));
    put.set_shard_sn(0);
    get.set_key(kKey);
    get.set_view_version(static_cast<uint64_t>(cluster.view().version));
    get.set_shard_sn(0);

    rpc::ChannelOptions options;
    options.connect_timeout_ms = 1000;
    options.timeout_ms = 10000;
    return channel.Init(cluster.index_server(0).address().c_str(), &options) == 0;
  }
  ~Setup() { Kx_Close(); }
};

Setup* setup = nullptr;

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

// Bare calls of `method` with `request`, asynchronous (a done closure; the
// caller waits) or synchronous; `ok` checks each answer.
template <typename Request, typename Response>
void BareCalls(benchmark::State& state,
               void (teskrpcpb::KvService_Stub::*method)(google::protobuf::RpcController*,
                                                         const Request*, Response*,
                                                         google::protobuf::Closure*),
               const Request& request, bool async, bool (*ok)(const Response&)) {
  teskrpcpb::KvService_Stub stub(&setup->channel);
  Response response;
  rpc::Controller cntl;
  Waiter waiter;
  for (auto _ : state) {
    for (int i = 0; i < kCallsPerIteration; ++i) {
      cntl.Reset();
      if (async) {
        (stub.*method)(&cntl, &request, &response, rpc::NewCallback(&waiter, &Waiter::Signal));
        waiter.Wait();
      } else {
        (stub.*method)(&cntl, &request, &response, nullptr);
      }
      if (cntl.Failed() || !ok(response)) {
        state.SkipWithError("bare call failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
}

bool OnePut(const teskrpcpb::KvBatchPutResponse& response) { return response.records_size() == 1; }
bool OneRecord(const teskrpcpb::KvRangeGetResponse& response) { return response.kvs_size() == 1; }

void BM_BarePutAsync(benchmark::State& state) {
  BareCalls(state, &teskrpcpb::KvService_Stub::Put, setup->put, true, OnePut);
}
void BM_BarePutSync(benchmark::State& state) {
  BareCalls(state, &teskrpcpb::KvService_Stub::Put, setup->put, false, OnePut);
}
void BM_BareGetRangeAsync(benchmark::State& state) {
  BareCalls(state, &teskrpcpb::KvService_Stub::GetRange, setup->get, true, OneRecord);
}
void BM_BareGetRangeSync(benchmark::State& state) {
  BareCalls(state, &teskrpcpb::KvService_Stub::GetRange, setup->get, false, OneRecord);
}

void BM_KxPutKV(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kCallsPerIteration; ++i) {
      if (Kx_PutKV(setup->key.data(), setup->value.data()) != 0) {
        state.SkipWithError("Kx_PutKV failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
}

void BM_KxGetKV(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kCallsPerIteration; ++i) {
      char* value = nullptr;
      if (Kx_GetKV(setup->key.data(), &value) != 0) {
        state.SkipWithError("Kx_GetKV failed");
        return;
      }
      free_one(value);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
}

// Each group runs the bare calls first, then ours, from 1 and 16 threads.
BENCHMARK(BM_BarePutAsync)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_BarePutSync)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_KxPutKV)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_BareGetRangeAsync)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_BareGetRangeSync)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_KxGetKV)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup shared;
  if (!shared.Start()) {
    std::fprintf(stderr, "kx_native_bench: the fake cluster or the library did not start\n");
    return 1;
  }
  setup = &shared;
  plimb::tesk::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  struct Pair {
    const char* what;
    const char* ours;
    const char* base;
  } pairs[] = {
      {"Kx_PutKV/s / bare async Put (>= 0.91)", "BM_KxPutKV", "BM_BarePutAsync"},
      {"Kx_GetKV/s / bare async GetRange (>= 0.91)", "BM_KxGetKV", "BM_BareGetRangeAsync"},
      {"Kx_PutKV/s / bare sync Put (reference)", "BM_KxPutKV", "BM_BarePutSync"},
      {"Kx_GetKV/s / bare sync GetRange (reference)", "BM_KxGetKV", "BM_BareGetRangeSync"},
  };
  // With --benchmark_repetitions the ratios are those of the medians.
  for (const char* threads : {"1", "16"}) {
    for (const char* aggregate : {"", "_median"}) {
      const std::string suffix = std::string("/real_time/threads:") + threads + aggregate;
      for (const Pair& pair : pairs) {
        reporter.PrintRatio((std::string(threads) + " thread(s): " + pair.what).c_str(),
                            pair.ours + suffix, pair.base + suffix, true);
      }
    }
  }
  benchmark::Shutdown();
  setup = nullptr;
  return 0;
}
