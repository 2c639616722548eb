// The cost of log statements that write nothing, and the throughput of the
// asynchronous file sink, each beside a baseline measured in the same run:
//   - a statement filtered out by level, and one dropped by its rate limiter,
//     against an empty loop (targets: within a few nanoseconds of it);
//   - records per second through Logger's file sink against plain Boost.Log
//     with the same asynchronous text-file sink (target: at least 0.8 of it);
//   - the memory that a flood of long records takes, against the writers
//     alone (target: tens of MB more, whatever the sink does).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/unbounded_fifo_queue.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/make_shared.hpp>

#include "common/log_sinks.h"
#include "common/thread_id.h"
#include "support/log_capture.h"
#include "tesk_log/tesk_log.h"

namespace plimb::tesk {
namespace {

namespace fs = std::filesystem;
namespace blog = boost::log;

constexpr int kRecordsPerBatch = 20000;

void BM_EmptyLoop(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(i);
    ++i;
  }
}
BENCHMARK(BM_EmptyLoop);

void BM_StatementFilteredByLevel(benchmark::State& state) {
  Logger::SetCoreSeverityLvl(blog::trivial::error);
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(i);
    TESK_LOG(kc_logger, info) << "filtered " << i;
    ++i;
  }
  Logger::SetCoreSeverityLvl(blog::trivial::trace);
}
BENCHMARK(BM_StatementFilteredByLevel);

// The site lives in this executable. A site inside libkx_kv.so costs a few
// nanoseconds more: its per-thread entry is reached through __tls_get_addr.
void BM_StatementDroppedByRateLimit(benchmark::State& state) {
  testing::LogCapture capture;  // takes the window's one record
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(i);
    TESK_LOG_LIMIT(kc_logger, info, 1000000, 1) << "limited " << i;
    ++i;
  }
}
BENCHMARK(BM_StatementDroppedByRateLimit);

// A fresh folder for one file-sink run.
std::string FreshDir(const char* name) {
  const std::string dir = fs::temp_directory_path().string() + "/kx_log_bench_" +
                          std::to_string(::getpid()) + "_" + name;
  fs::remove_all(dir);
  fs::create_directories(dir + "/archive");
  return dir;
}

void BM_FileSinkLogger(benchmark::State& state) {
  const std::string dir = FreshDir("logger");
  std::ofstream(dir + "/tesk_log.conf") << "[Core]\nFilter=\"%Severity% >= info\"\nFileDir=\""
                                        << dir << "\"\nTarget=\"" << dir << "/archive\"\n";
  Logger::Initialize(dir + "/tesk_log.conf", LOG_SERVICE_KVCLIENT);
  for (auto _ : state) {
    for (int i = 0; i < kRecordsPerBatch; ++i) {
      TESK_LOG(kc_logger, info) << "stored key /tesk/index/block/volume-" << i;
    }
    Logger::Flush();
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerBatch);
  blog::core::get()->remove_all_sinks();
  Logger::SetCoreSeverityLvl(blog::trivial::trace);
  fs::remove_all(dir);
}
BENCHMARK(BM_FileSinkLogger)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same core set-up (the common attributes and the level filter that
// Logger::Initialize installs), the same sink and the same line text, written
// with a plain Boost.Log statement.
void BM_FileSinkPlainBoostLog(benchmark::State& state) {
  const std::string dir = FreshDir("plain");
  blog::add_common_attributes();
  Logger::SetCoreSeverityLvl(blog::trivial::info);
  using Sink = blog::sinks::asynchronous_sink<blog::sinks::text_file_backend,
                                              blog::sinks::unbounded_fifo_queue>;
  auto sink = boost::make_shared<Sink>(boost::make_shared<blog::sinks::text_file_backend>(
      blog::keywords::file_name = dir + "/plain_%Y%m%d_%H%M%S_%N.log",
      blog::keywords::rotation_size = 4294967295ULL));
  sink->locked_backend()->set_file_collector(
      blog::sinks::file::make_collector(blog::keywords::target = dir + "/archive"));
  sink->locked_backend()->scan_for_files();
  blog::core::get()->add_sink(sink);
  blog::sources::severity_logger_mt<blog::trivial::severity_level> lg;
  const int32_t tid = common::sysutils::GetTid();
  for (auto _ : state) {
    for (int i = 0; i < kRecordsPerBatch; ++i) {
      BOOST_LOG_SEV(lg, blog::trivial::info)
          << '[' << tid << "] [log_bench.cc:" << __LINE__ << "] [" << __FUNCTION__
          << "()] stored key /tesk/index/block/volume-" << i;
    }
    blog::core::get()->flush();
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerBatch);
  blog::core::get()->remove_all_sinks();
  Logger::SetCoreSeverityLvl(blog::trivial::trace);
  fs::remove_all(dir);
}
BENCHMARK(BM_FileSinkPlainBoostLog)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident bytes of this process.
double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// The peak growth of resident memory while 8 threads write records of 100 KB
// for 2 s through Logger's file sink: 0 to a free-running sink, 1 to a sink
// whose thread is held (a drive that stalls). Baseline, 2: the same threads
// with logging switched off (they build their records' 100 KB all the same).
// Target: within tens of MB of the baseline, whatever the sink does.
void BM_FloodResidentGrowth(benchmark::State& state) {
  const int64_t mode = state.range(0);
  const std::string dir = FreshDir("flood");
  std::ofstream(dir + "/tesk_log.conf") << "[Core]\nFilter=\"%Severity% >= info\"\nFileDir=\""
                                        << dir << "\"\nTarget=\"" << dir << "/archive\"\n";
  Logger::Initialize(dir + "/tesk_log.conf", LOG_SERVICE_KVCLIENT);
  if (mode == 2) Logger::SetEnabled(false);
  double growth = 0;
  for (auto _ : state) {
    const double idle = ResidentBytes();
    std::atomic<bool> stop{false};
    std::atomic<double> peak{idle};
    std::thread sampler([&] {
      while (!stop.load()) {
        const double now = ResidentBytes();
        if (now > peak.load()) peak.store(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([&] {
        const std::string filler(100000, 'x');
        while (!stop.load(std::memory_order_relaxed)) {
          TESK_LOG(kc_logger, info) << "flood " << filler;
        }
      });
    }
    {
      std::unique_ptr<log_detail::FileSink::locked_backend_ptr> held;
      if (mode == 1) {
        held = std::make_unique<log_detail::FileSink::locked_backend_ptr>(
            log_detail::FileSinks()[0]->locked_backend());
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));
      stop.store(true);
      for (std::thread& writer : writers) writer.join();
    }
    sampler.join();
    growth = (peak.load() - idle) / 1e6;
  }
  state.counters["rss_growth_MB"] = growth;
  Logger::SetEnabled(true);
  Logger::Flush();
  blog::core::get()->remove_all_sinks();
  Logger::SetCoreSeverityLvl(blog::trivial::trace);
  fs::remove_all(dir);
}
BENCHMARK(BM_FloodResidentGrowth)->Arg(2)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the usual table, then each figure against its baseline.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Keyed by the function name, without "/real_time" and the like.
      const std::string name = run.run_name.function_name;
      ns_per_iteration_[name] = run.GetAdjustedRealTime();
      const auto items = run.counters.find("items_per_second");
      if (items != run.counters.end()) items_per_second_[name] = items->second;
      const auto growth = run.counters.find("rss_growth_MB");
      if (growth != run.counters.end()) rss_growth_mb_[run.run_name.args] = growth->second;
    }
  }

  void PrintRatios() const {
    const double empty = ns_per_iteration_.at("BM_EmptyLoop");
    for (const char* name : {"BM_StatementFilteredByLevel", "BM_StatementDroppedByRateLimit"}) {
      const double ns = ns_per_iteration_.at(name);
      std::printf("%-32s %7.2f ns vs empty loop %5.2f ns: +%.2f ns, ratio %.2f\n", name, ns,
                  empty, ns - empty, ns / empty);
    }
    const double ours = items_per_second_.at("BM_FileSinkLogger");
    const double plain = items_per_second_.at("BM_FileSinkPlainBoostLog");
    std::printf("%-32s %.0f records/s vs plain Boost.Log %.0f records/s: ratio %.2f (target >= 0.8)\n",
                "BM_FileSinkLogger", ours, plain, ours / plain);
    const double alone = rss_growth_mb_.at("2");
    for (const auto& [args, label] : {std::pair<std::string, const char*>{"0", "free sink"},
                                      {"1", "held sink"}}) {
      const double mb = rss_growth_mb_.at(args);
      std::printf("BM_FloodResidentGrowth %-10s +%.1f MB vs writers alone +%.1f MB: +%.1f MB "
                  "(target: tens of MB)\n",
                  label, mb, alone, mb - alone);
    }
  }

 private:
  std::map<std::string, double> ns_per_iteration_;
  std::map<std::string, double> items_per_second_;
  std::map<std::string, double> rss_growth_mb_;  // by the flood's argument
};

}  // namespace
}  // namespace plimb::tesk

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  plimb::tesk::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (benchmark::GetBenchmarkFilter() == "all" || benchmark::GetBenchmarkFilter().empty()) {
    reporter.PrintRatios();
  }
  benchmark::Shutdown();
  return 0;
}
