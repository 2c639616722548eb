// The RPC transport against raw TCP on loopback:
//  - a synchronous call's round trip against a blocking ping-pong of the
//    same 100-byte payload (two threads);
//  - asynchronous calls with 64 in flight on one channel against a raw
//    pipelined echo with 64 messages in flight;
//  - a stream of 1 KiB messages (with flow-control feedback) against raw
//    TCP writes of 1 KiB.
//
// Each side runs in a process of its own (process_rounds.h), in interleaved
// rounds (the side that goes first alternates), and the figures are medians
// over the rounds: the raw baseline's process never holds a transport of
// ours, so none of our threads (idle or not) competes with it for a core.
// Prints at the end each median ratio (ours / raw, higher is better) with
// its range, and CPU and context switches per item of each whole process.
// On three cores one round's stream ratio can be half or twice another's
// (both sides move): decide on the median of many rounds (11 by default),
// and on CPU per item, which moves far less. Each target is printed with its
// verdict: met or missed when the median's confidence interval lies wholly
// on one side of it, else undecided (more rounds may decide).
//
// --hog: how the transport fares when every core is taken. Each workload is
// a group of its own, and the synchronous and asynchronous ones run twice a
// round, back to back: quiet, and beside a CpuHog (one spinning process
// pinned to each core of the benchmark's CPU set), both sides alike. The
// target: per round, ours / raw beside the hog over ours / raw quiet, at
// least 0.8 (the median's interval decides).
//
// --baseline=PATH: the transport against another build of it instead of
// raw TCP. PATH is the rpc_bench of that build (an older revision, say);
// each chosen workload's benchmark of ours runs in a process of PATH and in
// one of this binary, interleaved as above, and the ratios this / PATH of
// items per second and of CPU per item are printed with their verdicts
// (at least 1, at most 1).
//
//   rpc_bench [--hog | --baseline=PATH] [--rounds=N] [--workloads=sync,async,stream]
//             [Google Benchmark flags but a filter]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/rpc/channel.h"
#include "common/rpc/closure.h"
#include "common/rpc/controller.h"
#include "common/rpc/server/server.h"
#include "common/rpc/stream.h"
#include "cpu_hog.h"
#include "process_rounds.h"
#include "support/rpc_test.pb.h"

namespace {

namespace rpc = plimb::tesk::rpc;
namespace bench = plimb::tesk::bench;

constexpr size_t kSmall = 100;       // payload of calls and ping-pongs
constexpr int kInFlight = 64;        // pipelined calls
constexpr size_t kMessage = 1024;    // stream message
constexpr int kRoundTrips = 2000;    // per iteration
constexpr int kCalls = 50000;        // per iteration
constexpr int kMessages = 50000;     // per iteration

// ---- raw TCP baselines -------------------------------------------------

int Listen(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(fd, 4);
  *port = ntohs(addr.sin_port);
  return fd;
}

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A peer on its own thread: echoes (or with `sink`, swallows and counts)
// every byte of one connection.
class RawPeer {
 public:
  explicit RawPeer(bool sink) {
    int port;
    const int listen_fd = Listen(&port);
    client_ = Connect(port);
    server_ = accept(listen_fd, nullptr, nullptr);
    close(listen_fd);
    int one = 1;
    setsockopt(server_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    thread_ = std::thread([this, sink] {
      std::vector<char> buf(64 * 1024);
      for (;;) {
        const ssize_t r = read(server_, buf.data(), buf.size());
        if (r <= 0) break;
        if (sink) {
          received_.fetch_add(static_cast<size_t>(r), std::memory_order_release);
        } else {
          WriteAll(server_, buf.data(), static_cast<size_t>(r));
        }
      }
    });
  }
  ~RawPeer() {
    shutdown(client_, SHUT_RDWR);
    thread_.join();
    close(client_);
    close(server_);
  }
  int client() const { return client_; }
  size_t received() const { return received_.load(std::memory_order_acquire); }

 private:
  int client_;
  int server_;
  std::atomic<size_t> received_{0};
  std::thread thread_;
};

void BM_RawPingPong(benchmark::State& state) {
  RawPeer peer(false);
  std::string out(kSmall, 'p'), in(kSmall, '\0');
  bench::ProcessUsage usage;
  for (auto _ : state) {
    for (int i = 0; i < kRoundTrips; ++i) {
      WriteAll(peer.client(), out.data(), out.size());
      ReadAll(peer.client(), in.data(), in.size());
    }
  }
  usage.Report(state, state.iterations() * kRoundTrips);
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

void BM_RawPipelinedEcho(benchmark::State& state) {
  RawPeer peer(false);
  bench::ProcessUsage usage;
  for (auto _ : state) {
    std::atomic<int> received{0};
    std::thread reader([&] {
      std::string in(kSmall, '\0');
      for (int i = 0; i < kCalls; ++i) {
        ReadAll(peer.client(), in.data(), in.size());
        received.fetch_add(1, std::memory_order_release);
      }
    });
    std::string out(kSmall, 'e');
    for (int sent = 0; sent < kCalls; ++sent) {
      while (sent - received.load(std::memory_order_acquire) >= kInFlight) std::this_thread::yield();
      WriteAll(peer.client(), out.data(), out.size());
    }
    reader.join();
  }
  usage.Report(state, state.iterations() * kCalls);
  state.SetItemsProcessed(state.iterations() * kCalls);
}

void BM_RawStream1KiB(benchmark::State& state) {
  RawPeer peer(true);
  std::string out(kMessage, 's');
  size_t sent = 0;
  bench::ProcessUsage usage;
  for (auto _ : state) {
    for (int i = 0; i < kMessages; ++i) WriteAll(peer.client(), out.data(), out.size());
    sent += kMessages * kMessage;
    while (peer.received() < sent) std::this_thread::yield();
  }
  usage.Report(state, state.iterations() * kMessages);
  state.SetItemsProcessed(state.iterations() * kMessages);
}

// ---- the transport -----------------------------------------------------

// Echo with nothing but the copy, so that the figures are the transport's.
class PlainEchoService : public kxtest::EchoService {
 public:
  void Echo(google::protobuf::RpcController*, const kxtest::EchoRequest* request,
            kxtest::EchoResponse* response, google::protobuf::Closure* done) override {
    response->set_message(request->message());
    done->Run();
  }
};

// A server of PlainEchoService on 127.0.0.1 and a channel to it.
struct EchoPair {
  EchoPair() {
    server.AddService(new PlainEchoService(), rpc::SERVER_OWNS_SERVICE);
    server.Start("127.0.0.1:0", nullptr);
    rpc::ChannelOptions options;
    options.timeout_ms = 10000;
    channel.Init(server.listen_address(), &options);
  }
  rpc::Server server;
  rpc::Channel channel;
};

void BM_RpcSyncRoundTrip(benchmark::State& state) {
  EchoPair pair;
  kxtest::EchoService_Stub stub(&pair.channel);
  kxtest::EchoRequest request;
  request.set_message(std::string(kSmall, 'p'));
  kxtest::EchoResponse response;
  rpc::Controller cntl;
  bench::ProcessUsage usage;
  for (auto _ : state) {
    for (int i = 0; i < kRoundTrips; ++i) {
      cntl.Reset();
      stub.Echo(&cntl, &request, &response, nullptr);
      if (cntl.Failed()) state.SkipWithError(cntl.ErrorText().c_str());
    }
  }
  usage.Report(state, state.iterations() * kRoundTrips);
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

// Keeps kInFlight calls going until `total` have been issued.
class AsyncDriver {
 public:
  AsyncDriver(kxtest::EchoService_Stub* stub, int total) : stub_(stub), total_(total) {
    request_.set_message(std::string(kSmall, 'e'));
  }
  void Run() {
    for (int i = 0; i < kInFlight; ++i) slots_.push_back(std::make_unique<Slot>());
    for (auto& slot : slots_) Issue(slot.get());
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return done_ == total_; });
  }
  bool failed() const { return failed_; }

 private:
  struct Slot {
    rpc::Controller cntl;
    kxtest::EchoResponse response;
  };
  void Issue(Slot* slot) {
    if (issued_.fetch_add(1) >= total_) return;
    slot->cntl.Reset();
    stub_->Echo(&slot->cntl, &request_, &slot->response,
                rpc::NewCallback(this, &AsyncDriver::OnDone, slot));
  }
  void OnDone(Slot* slot) {
    if (slot->cntl.Failed()) failed_ = true;
    Issue(slot);
    std::lock_guard<std::mutex> lock(mu_);
    if (++done_ == total_) cv_.notify_all();
  }

  kxtest::EchoService_Stub* const stub_;
  const int total_;
  kxtest::EchoRequest request_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::atomic<int> issued_{0};
  std::atomic<bool> failed_{false};
  std::mutex mu_;  // guards done_
  std::condition_variable cv_;
  int done_ = 0;
};

void BM_RpcAsync64InFlight(benchmark::State& state) {
  EchoPair pair;
  kxtest::EchoService_Stub stub(&pair.channel);
  bench::ProcessUsage usage;
  for (auto _ : state) {
    AsyncDriver driver(&stub, kCalls);
    driver.Run();
    if (driver.failed()) state.SkipWithError("a call failed");
  }
  usage.Report(state, state.iterations() * kCalls);
  state.SetItemsProcessed(state.iterations() * kCalls);
}

// Counts what the server end of a stream consumed.
class CountingHandler : public rpc::StreamInputHandler {
 public:
  int on_received_messages(rpc::StreamId, rpc::IOBuf* const messages[], size_t size) override {
    size_t bytes = 0;
    for (size_t i = 0; i < size; ++i) bytes += messages[i]->size();
    consumed_.fetch_add(bytes, std::memory_order_release);
    return 0;
  }
  void on_idle_timeout(rpc::StreamId) override {}
  void on_closed(rpc::StreamId) override {}
  size_t consumed() const { return consumed_.load(std::memory_order_acquire); }

 private:
  std::atomic<size_t> consumed_{0};
};

class SinkStreamService : public kxtest::StreamService {
 public:
  void Open(google::protobuf::RpcController* controller, const kxtest::StreamRequest*,
            kxtest::StreamResponse*, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    rpc::StreamOptions options;
    options.handler = handler;
    rpc::StreamId id;
    rpc::StreamAccept(&id, *static_cast<rpc::Controller*>(controller), &options);
  }
  // Never deleted: the stream's on_closed may run after the server is gone.
  CountingHandler* const handler = new CountingHandler();
};

void BM_RpcStream1KiB(benchmark::State& state) {
  rpc::Server server;
  auto* service = new SinkStreamService();
  server.AddService(service, rpc::SERVER_OWNS_SERVICE);
  server.Start("127.0.0.1:0", nullptr);
  rpc::Channel channel;
  rpc::ChannelOptions options;
  options.timeout_ms = 10000;
  channel.Init(server.listen_address(), &options);
  rpc::Controller cntl;
  rpc::StreamId id;
  rpc::StreamOptions stream_options;  // 2 MiB window, feedback from the server
  rpc::StreamCreate(&id, cntl, &stream_options);
  kxtest::StreamService_Stub stub(&channel);
  kxtest::StreamRequest request;
  kxtest::StreamResponse response;
  stub.Open(&cntl, &request, &response, nullptr);
  if (cntl.Failed()) {
    state.SkipWithError(cntl.ErrorText().c_str());
    return;
  }
  const rpc::IOBuf message(std::string(kMessage, 's'));
  size_t sent = 0;
  bench::ProcessUsage usage;
  for (auto _ : state) {
    for (int i = 0; i < kMessages; ++i) {
      int rc;
      while ((rc = rpc::StreamWrite(id, message)) == EAGAIN) rpc::StreamWait(id, nullptr);
      if (rc != 0) {
        state.SkipWithError("stream write failed");
        break;
      }
    }
    sent += kMessages * kMessage;
    while (service->handler->consumed() < sent) std::this_thread::yield();
  }
  usage.Report(state, state.iterations() * kMessages);
  state.SetItemsProcessed(state.iterations() * kMessages);
  rpc::StreamClose(id);
  server.Stop();
  server.Join();
}

BENCHMARK(BM_RawPingPong)->UseRealTime();
BENCHMARK(BM_RpcSyncRoundTrip)->UseRealTime();
BENCHMARK(BM_RawPipelinedEcho)->UseRealTime();
BENCHMARK(BM_RpcAsync64InFlight)->UseRealTime();
BENCHMARK(BM_RawStream1KiB)->UseRealTime();
BENCHMARK(BM_RpcStream1KiB)->UseRealTime();

// One comparison: the benchmark of ours, its raw baseline, what is printed,
// the target of ours / raw, and whether --hog runs it beside a hog too.
struct Workload {
  const char* name;  // as --workloads names it
  const char* ours;
  const char* raw;
  const char* what;
  double target;
  bool hog;
};
constexpr Workload kWorkloads[] = {
    {"sync", "BM_RpcSyncRoundTrip", "BM_RawPingPong", "sync round trips/s, call / raw ping-pong",
     0.5, true},
    {"async", "BM_RpcAsync64InFlight", "BM_RawPipelinedEcho",
     "calls/s, 64 in flight / raw pipelined", 0.8, true},
    {"stream", "BM_RpcStream1KiB", "BM_RawStream1KiB", "1 KiB messages/s, stream / raw TCP", 0.85,
     false},
};
// Ours beside the hog keeps at least this much of its quiet ratio to raw.
constexpr double kHogTarget = 0.8;
// A spinner of the hog ends by itself after this long.
constexpr std::chrono::seconds kHogBound{300};

std::string ResultName(const char* benchmark) { return std::string(benchmark) + "/real_time"; }

// Per round: ours / raw beside the hog over ours / raw quiet.
std::vector<double> HogQuotients(const bench::Rounds& rounds, const Workload& w) {
  std::vector<double> quotients;
  const std::string ours = ResultName(w.ours), raw = ResultName(w.raw);
  for (const auto& round : rounds) {
    const bench::Figures* figures[] = {
        bench::FiguresIn(round, "ours-hog", ours), bench::FiguresIn(round, "raw-hog", raw),
        bench::FiguresIn(round, "ours", ours), bench::FiguresIn(round, "raw", raw)};
    bool complete = true;
    for (const bench::Figures* f : figures) complete = complete && f && f->items_per_second > 0;
    if (!complete) continue;
    quotients.push_back(figures[0]->items_per_second / figures[1]->items_per_second /
                        (figures[2]->items_per_second / figures[3]->items_per_second));
  }
  return quotients;
}

// --baseline: this build's figures over the other build's, per workload.
int ReportAgainstBaseline(const bench::Rounds& results,
                          const std::vector<const Workload*>& workloads,
                          const std::string& baseline, const std::string& load_before) {
  std::printf(
      "\nthis build against %s: each in a process of its own (client and server),\n"
      "interleaved rounds, medians over the rounds; ratios this / that.\n"
      "load average before %s, after %s\n\n",
      baseline.c_str(), load_before.c_str(), bench::LoadAverage().c_str());
  std::vector<bench::Comparison> comparisons;
  for (const Workload* w : workloads) {
    comparisons.push_back(bench::PrintComparison(results, w->ours, "ours", ResultName(w->ours),
                                                 "baseline", ResultName(w->ours)));
  }
  std::printf("\ntargets, against the median's confidence interval:\n");
  for (size_t i = 0; i < workloads.size(); ++i) {
    const std::string name = workloads[i]->name;
    bench::PrintVerdict(name + " items/s this / that", comparisons[i].ratio, 1.0, true);
    bench::PrintVerdict(name + " CPU/item this / that", comparisons[i].cpu_ratio, 1.0, false);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::ChildSide(argc, argv).empty()) {
    benchmark::Initialize(&argc, argv);
    return bench::RunSide(argc, argv);
  }
  const bool hog = bench::HasFlag(argc, argv, "hog");
  const std::string baseline = bench::FlagValue(argc, argv, "baseline");
  if (hog && !baseline.empty()) {
    std::fprintf(stderr, "rpc_bench: --hog and --baseline do not go together\n");
    return 2;
  }
  const std::string rounds_flag = bench::FlagValue(argc, argv, "rounds");
  const int rounds = rounds_flag.empty() ? 11 : std::atoi(rounds_flag.c_str());
  std::string chosen = bench::FlagValue(argc, argv, "workloads");
  if (chosen.empty()) chosen = "sync,async,stream";
  std::vector<const Workload*> workloads;
  std::string ours_filter, raw_filter;
  std::vector<bench::Group> groups;
  size_t spinners = 0;
  std::stringstream names(chosen);
  for (std::string name; std::getline(names, name, ',');) {
    const Workload* found = nullptr;
    for (const Workload& w : kWorkloads) {
      if (name == w.name) found = &w;
    }
    if (found == nullptr) {
      std::fprintf(stderr, "rpc_bench: unknown workload '%s' (sync, async, stream)\n",
                   name.c_str());
      return 2;
    }
    workloads.push_back(found);
    ours_filter += std::string(ours_filter.empty() ? "" : "|") + found->ours;
    raw_filter += std::string(raw_filter.empty() ? "" : "|") + found->raw;
    if (!hog) continue;
    const std::vector<bench::Side> quiet = {{"raw", "^" + std::string(found->raw) + "/", ""},
                                            {"ours", "^" + std::string(found->ours) + "/", ""}};
    groups.push_back({quiet, nullptr});
    if (!found->hog) continue;
    groups.push_back({{{"raw-hog", quiet[0].filter, ""}, {"ours-hog", quiet[1].filter, ""}},
                      [&spinners] {
                        auto cpu_hog = std::make_unique<bench::CpuHog>(kHogBound);
                        spinners = cpu_hog->size();
                        return cpu_hog;
                      }});
  }
  if (!baseline.empty()) {
    const std::string filter = "^(" + ours_filter + ")/";
    groups.push_back({{{"baseline", filter, baseline}, {"ours", filter, ""}}, nullptr});
  } else if (!hog) {
    groups.push_back(
        {{{"raw", "^(" + raw_filter + ")/", ""}, {"ours", "^(" + ours_filter + ")/", ""}}, nullptr});
  }

  const std::string load_before = bench::LoadAverage();
  const bench::Rounds results = bench::RunGroupedRounds(argc, argv, groups, rounds, {});
  if (!baseline.empty()) return ReportAgainstBaseline(results, workloads, baseline, load_before);
  std::printf(
      "\nraw TCP baseline: in a process of its own, with no transport of ours in it; ours\n"
      "(client and server) in another. Interleaved rounds, medians over the rounds.\n"
      "load average before %s, after %s\n\n",
      load_before.c_str(), bench::LoadAverage().c_str());
  std::vector<bench::Comparison> quiet;
  for (const Workload* w : workloads) {
    quiet.push_back(bench::PrintComparison(results, w->what, "ours", ResultName(w->ours), "raw",
                                           ResultName(w->raw)));
  }
  if (hog) {
    std::printf("\nbeside a hog of %zu spinning processes, one on each core:\n", spinners);
    for (const Workload* w : workloads) {
      if (!w->hog) continue;
      bench::PrintComparison(results, w->what, "ours-hog", ResultName(w->ours), "raw-hog",
                             ResultName(w->raw));
    }
  }
  std::printf("\ntargets, against the median's confidence interval:\n");
  for (size_t i = 0; i < workloads.size(); ++i) {
    bench::PrintVerdict(std::string(workloads[i]->name) + " / raw", quiet[i].ratio,
                        workloads[i]->target, true);
  }
  for (const Workload* w : workloads) {
    if (!hog || !w->hog) continue;
    bench::PrintVerdict(std::string(w->name) + " hog/quiet", HogQuotients(results, *w),
                        kHogTarget, true);
  }
  return 0;
}
