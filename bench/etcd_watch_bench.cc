// Events delivered per second to one watch on a prefix while a writer puts
// 100-byte values under it as fast as etcd takes them (64 puts in flight):
// EtcdWatcher against a raw gRPC Watch stream on the same prefix, both against
// the same etcd (on a memory-backed folder). Each side runs in a process of
// its own (process_rounds.h), in interleaved rounds, so the raw stream's
// process never holds a watcher of ours; the figures are medians over the
// rounds. Each iteration times from the first put to the last event
// received. Prints the ratio.
//
//   etcd_watch_bench [--rounds=N]
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "common/coordinator/etcd/etcd_watch.h"
#include "common/coordinator/op/op_option.h"
#include "kx_etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"
#include "process_rounds.h"
#include "support/etcd_server_process.h"
#include "tesk_log/tesk_log.h"

namespace {

namespace etcd = plimb::tesk::common::coordinator::etcd;
namespace coord = plimb::tesk::common::coordinator;
namespace bench = plimb::tesk::bench;
namespace etcdserverpb = plimb::tesk::etcdserverpb;
using plimb::tesk::testing::EtcdServerProcess;

constexpr int kPuts = 4000;
constexpr int kInFlight = 64;

// The etcd endpoint, given to the children as --endpoint.
std::string g_endpoint;

std::shared_ptr<grpc::Channel> NewChannel() {
  return grpc::CreateChannel(g_endpoint, grpc::InsecureChannelCredentials());
}

// Puts kPuts 100-byte values under `prefix`, kInFlight at a time.
void WriteAll(const std::string& prefix) {
  auto stub = etcdserverpb::KV::NewStub(NewChannel());
  grpc::CompletionQueue cq;
  struct Put {
    grpc::ClientContext context;
    etcdserverpb::PutResponse response;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<etcdserverpb::PutResponse>> reader;
  };
  const std::string value(100, 'v');
  int started = 0, done = 0;
  auto start = [&] {
    auto* put = new Put;
    etcdserverpb::PutRequest request;
    request.set_key(prefix + std::to_string(started++));
    request.set_value(value);
    put->reader = stub->AsyncPut(&put->context, request, &cq);
    put->reader->Finish(&put->response, &put->status, put);
  };
  while (started < kInFlight && started < kPuts) start();
  void* tag;
  bool ok;
  while (done < kPuts && cq.Next(&tag, &ok)) {
    auto* put = static_cast<Put*>(tag);
    if (!put->status.ok()) std::fprintf(stderr, "put failed: %s\n", put->status.error_message().c_str());
    delete put;
    ++done;
    if (started < kPuts) start();
  }
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

// The store's revision now: a watch from the next one sees every later put,
// however late etcd creates it.
int64_t CurrentRevision() {
  auto stub = etcdserverpb::KV::NewStub(NewChannel());
  grpc::ClientContext context;
  etcdserverpb::RangeRequest request;
  request.set_key("bench/");
  request.set_count_only(true);
  etcdserverpb::RangeResponse response;
  const grpc::Status status = stub->Range(&context, request, &response);
  if (!status.ok()) std::fprintf(stderr, "range failed: %s\n", status.error_message().c_str());
  return response.header().revision();
}

// Counts events and lets the benchmark wait for kPuts of them.
class Counter {
 public:
  void Add(size_t n) {
    if (count_.fetch_add(n) + n >= static_cast<size_t>(kPuts)) {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.notify_all();
    }
  }
  void WaitAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return count_.load() >= static_cast<size_t>(kPuts); });
  }

 private:
  std::atomic<size_t> count_{0};
  std::mutex mutex_;
  std::condition_variable done_;
};

template <typename Watch>
void Run(benchmark::State& state, const char* name, Watch watch) {
  int round = 0;
  bench::ProcessUsage usage;
  for (auto _ : state) {
    const std::string prefix = std::string("bench/") + name + std::to_string(round++) + "/";
    Counter counter;
    auto stop = watch(prefix, CurrentRevision() + 1, &counter);
    const auto start = std::chrono::steady_clock::now();
    WriteAll(prefix);
    counter.WaitAll();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    stop();
  }
  usage.Report(state, state.iterations() * kPuts);
  state.SetItemsProcessed(state.iterations() * kPuts);
}

void BM_RawGrpcWatch(benchmark::State& state) {
  auto stub = etcdserverpb::Watch::NewStub(NewChannel());
  Run(state, "raw", [&](const std::string& prefix, int64_t from, Counter* counter) {
    auto context = std::make_shared<grpc::ClientContext>();
    std::shared_ptr<grpc::ClientReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>>
        stream = stub->Watch(context.get());
    etcdserverpb::WatchRequest request;
    auto* create = request.mutable_create_request();
    create->set_key(prefix);
    std::string end = prefix;
    end.back() = static_cast<char>(end.back() + 1);
    create->set_range_end(end);
    create->set_start_revision(from);
    stream->Write(request);
    auto reader = std::make_shared<std::thread>([stream, counter] {
      etcdserverpb::WatchResponse response;
      while (stream->Read(&response)) counter->Add(response.events_size());
    });
    return [context, stream, reader] {
      context->TryCancel();
      reader->join();
      stream->Finish();
    };
  });
}

void BM_EtcdWatcher(benchmark::State& state) {
  auto channel = NewChannel();
  auto token = std::make_shared<etcd::AuthToken>(channel, etcd::AuthToken::Options());
  etcd::EtcdWatcher watcher(etcdserverpb::Watch::NewStub(channel), token);
  Run(state, "ours", [&](const std::string& prefix, int64_t from, Counter* counter) {
    const int64_t id = watcher.Watch(
        coord::Bytes(prefix),
        [counter](coord::WatchResult result) { counter->Add(result.events.size()); },
        {coord::OpOption::WithPrefix(), coord::OpOption::WithRev(from)});
    return [&watcher, id] { watcher.Close(id); };
  });
}

BENCHMARK(BM_RawGrpcWatch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EtcdWatcher)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  const std::string side = bench::ChildSide(argc, argv);
  if (!side.empty()) {
    benchmark::Initialize(&argc, argv);
    // As a deployment's log settings would: the per-event records are debug
    // and trace, and written to the console they would cost ours, not raw.
    plimb::tesk::Logger::SetCoreSeverityLvl(boost::log::trivial::warning);
    g_endpoint = bench::FlagValue(argc, argv, "endpoint");
    return bench::RunSide(argc, argv);
  }
  const std::string why = EtcdServerProcess::Unavailable();
  if (!why.empty()) {
    std::fprintf(stderr, "etcd_watch_bench: %s\n", why.c_str());
    return 1;
  }
  const std::string rounds_flag = bench::FlagValue(argc, argv, "rounds");
  const int rounds = rounds_flag.empty() ? 5 : std::atoi(rounds_flag.c_str());
  EtcdServerProcess::Options options;
  options.parent_dir = "/dev/shm";
  EtcdServerProcess etcd(options);
  etcd.Start();
  const std::string load_before = bench::LoadAverage();
  const bench::Rounds results =
      bench::RunRounds(argc, argv, {{"raw", "^BM_RawGrpcWatch"}, {"ours", "^BM_EtcdWatcher"}},
                       rounds, {"--endpoint=" + etcd.endpoint()});
  std::printf("\nraw gRPC watch: in a process of its own, with no client of ours in it; ours in\n"
              "another. Medians over rounds. load average before %s, after %s\n\n",
              load_before.c_str(), bench::LoadAverage().c_str());
  bench::PrintComparison(results, "watch events/s, EtcdWatcher / raw gRPC", "ours",
                         "BM_EtcdWatcher/iterations:5/manual_time", "raw",
                         "BM_RawGrpcWatch/iterations:5/manual_time");
  return 0;
}
