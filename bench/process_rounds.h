// ProcessRounds: runs each side of a comparison (a baseline, ours) in a child
// process of its own, in interleaved rounds, and reports medians. So a
// baseline never shares its process with a client of ours: gRPC's threads,
// connections and pollers belong to one side only.
//
// The benchmark binary is both parent and child. The parent (main) calls
// RunRounds (without benchmark::Initialize, which would take the flags it
// passes on), which starts the binary again for every side in every round
// (alternating which side goes first) with
//   --side=<side> --report=<file> --benchmark_filter=<the side's filter>
// plus the parent's own --benchmark_* flags (not a filter) and the extra
// arguments given. The child sees ChildSide() set, registers what its side
// needs, runs Google Benchmark with a SideReporter, and exits; the reporter
// writes one line per benchmark into the report file:
//   <name> <items per second> <CPU µs per item> <context switches per item>
// CPU and context switches are the whole process's (every thread of gRPC and
// of ours), counted by ProcessUsage around the benchmark loop.
//
// A group of sides may run beside a backdrop (a load such as CpuHog) that
// the parent starts before the group's first child and stops after its last.
//
// Single-threaded: the parent's main thread, the child's main thread.
#pragma once

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace plimb::tesk::bench {

// What one benchmark of one side measured in one round.
struct Figures {
  double items_per_second = 0;
  double cpu_us_per_item = 0;
  double switches_per_item = 0;
  double faults_per_item = 0;  // minor page faults
};
// Benchmark name -> figures.
using SideFigures = std::map<std::string, Figures>;

// The value of `--name=value` in argv, or empty.
inline std::string FlagValue(int argc, char** argv, const char* name) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  }
  return "";
}

// Whether argv holds `--name`.
inline bool HasFlag(int argc, char** argv, const char* name) {
  const std::string flag = std::string("--") + name;
  for (int i = 1; i < argc; ++i) {
    if (flag == argv[i]) return true;
  }
  return false;
}

// The side this process runs (--side=...), or empty in the parent.
inline std::string ChildSide(int argc, char** argv) { return FlagValue(argc, argv, "side"); }

// The whole process's CPU time, context switches and minor page faults between
// construction and Report, which sets them per item as the counters "cpu_us",
// "switches" and "faults". Faults in the loop are memory that the allocator
// gave back to the system and takes again.
// Construct it right before the benchmark loop.
class ProcessUsage {
 public:
  ProcessUsage() : start_(Now()) {}

  void Report(benchmark::State& state, int64_t items) const {
    const Sample end = Now();
    if (items <= 0) return;
    state.counters["cpu_us"] = (end.cpu_us - start_.cpu_us) / static_cast<double>(items);
    state.counters["switches"] = (end.switches - start_.switches) / static_cast<double>(items);
    state.counters["faults"] = (end.faults - start_.faults) / static_cast<double>(items);
  }

 private:
  struct Sample {
    double cpu_us;
    double switches;
    double faults;
  };
  static Sample Now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
    return {us(usage.ru_utime) + us(usage.ru_stime),
            static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw),
            static_cast<double>(usage.ru_minflt)};
  }
  Sample start_;
};

// The child's reporter: the console output, plus the report file written when
// the last run is in.
class SideReporter : public benchmark::ConsoleReporter {
 public:
  explicit SideReporter(std::string path) : path_(std::move(path)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto counter = [&](const char* name) {
        auto found = run.counters.find(name);
        return found != run.counters.end() ? found->second.value : 0.0;
      };
      lines_ += run.benchmark_name() + " " + std::to_string(counter("items_per_second")) + " " +
                std::to_string(counter("cpu_us")) + " " + std::to_string(counter("switches")) +
                " " + std::to_string(counter("faults")) + "\n";
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ofstream(path_) << lines_;
  }

 private:
  std::string path_;
  std::string lines_;
};

// In the child: runs the registered benchmarks that the filter selects,
// reporting to the file that --report names. Returns main's exit code.
inline int RunSide(int argc, char** argv) {
  SideReporter reporter(FlagValue(argc, argv, "report"));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

// One side of a comparison: its name (passed as --side), the benchmark
// filter that selects its benchmarks, and the binary that runs them (empty:
// this one; else another build of a benchmark that speaks this protocol,
// such as an older revision's, to measure against).
struct Side {
  std::string name;
  std::string filter;
  std::string program;
};

// Runs `program` (empty: this binary) as a child with `args`; returns
// whether it exited with 0.
inline bool RunChild(const std::vector<std::string>& args, const std::string& program = "") {
  std::vector<char*> child_argv;
  child_argv.reserve(args.size() + 1);
  for (const std::string& arg : args) child_argv.push_back(const_cast<char*>(arg.c_str()));
  child_argv.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = 0;
  const char* path = program.empty() ? "/proc/self/exe" : program.c_str();
  if (posix_spawn(&pid, path, nullptr, nullptr, child_argv.data(), environ) != 0) {
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads a report file; a line without faults (an older build's) counts none.
inline SideFigures ReadReport(const std::string& path) {
  SideFigures figures;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string name;
    Figures f;
    if (!(fields >> name >> f.items_per_second >> f.cpu_us_per_item >> f.switches_per_item)) {
      continue;
    }
    if (!(fields >> f.faults_per_item)) f.faults_per_item = 0;
    figures[name] = f;
  }
  return figures;
}

// The figures of every round: rounds[r][side name].
using Rounds = std::vector<std::map<std::string, SideFigures>>;

// What runs beside a group's children: started by its construction, stopped
// by its destruction.
class Backdrop {
 public:
  virtual ~Backdrop() = default;
};

// One comparison (one workload's baseline and ours), and what runs beside
// its children (no backdrop: nothing).
struct Group {
  std::vector<Side> sides;
  std::function<std::unique_ptr<Backdrop>()> backdrop;
};

// In the parent: `rounds` rounds; each runs the groups in turn (in reverse
// order on odd rounds, so that whatever drifts over a round weighs on every
// group alike), and every side of a group once in a child of its own (round
// r starts each group with its side r % size), beside the group's backdrop.
// So the figures of a ratio are measured back to back, seconds apart; the
// figures of one side's children in a round are merged under its name.
// `extra` goes to every child. Returns the rounds that completed; a child
// that fails ends the runs.
inline Rounds RunGroupedRounds(int argc, char** argv, const std::vector<Group>& groups,
                               int rounds, const std::vector<std::string>& extra) {
  std::vector<std::string> passed;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--benchmark_", 0) == 0 && arg.rfind("--benchmark_filter", 0) != 0) {
      passed.push_back(arg);
    }
  }
  char report_template[] = "/tmp/kx-bench-side-XXXXXX";
  const int fd = mkstemp(report_template);
  if (fd < 0) return {};
  close(fd);
  const std::string report = report_template;
  Rounds results;
  for (int r = 0; r < rounds; ++r) {
    std::map<std::string, SideFigures> round;
    for (size_t g = 0; g < groups.size(); ++g) {
      const Group& group = groups[r % 2 == 0 ? g : groups.size() - 1 - g];
      const std::unique_ptr<Backdrop> backdrop = group.backdrop ? group.backdrop() : nullptr;
      const std::vector<Side>& sides = group.sides;
      for (size_t s = 0; s < sides.size(); ++s) {
        const Side& side = sides[(r + s) % sides.size()];
        std::printf("-- round %d of %d: %s, %s (a process of its own)\n", r + 1, rounds,
                    side.name.c_str(), side.filter.c_str());
        std::vector<std::string> args = {argv[0], "--side=" + side.name, "--report=" + report,
                                         "--benchmark_filter=" + side.filter};
        args.insert(args.end(), passed.begin(), passed.end());
        args.insert(args.end(), extra.begin(), extra.end());
        std::remove(report.c_str());
        if (!RunChild(args, side.program)) {
          std::printf("-- the %s child failed; stopping\n", side.name.c_str());
          std::remove(report.c_str());
          return results;
        }
        for (auto& [name, figures] : ReadReport(report)) round[side.name][name] = figures;
      }
    }
    results.push_back(std::move(round));
  }
  std::remove(report.c_str());
  return results;
}

// RunGroupedRounds of groups without a backdrop.
inline Rounds RunGroupedRounds(int argc, char** argv,
                               const std::vector<std::vector<Side>>& groups, int rounds,
                               const std::vector<std::string>& extra) {
  std::vector<Group> plain;
  plain.reserve(groups.size());
  for (const std::vector<Side>& sides : groups) plain.push_back({sides, nullptr});
  return RunGroupedRounds(argc, argv, plain, rounds, extra);
}

// RunGroupedRounds with one group: each side runs all its benchmarks in one
// child.
inline Rounds RunRounds(int argc, char** argv, const std::vector<Side>& sides, int rounds,
                        const std::vector<std::string>& extra) {
  return RunGroupedRounds(argc, argv, std::vector<Group>{{sides, nullptr}}, rounds, extra);
}

// The machine's load average ("1 5 15" minutes), for the report.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
  return text;
}

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A distribution-free confidence interval of the median of n rounds: the
// k-th smallest and the k-th largest figure, k the largest rank with
// P(Binomial(n, 1/2) < k) <= 2.5%, so the median lies outside with at most
// 5% chance whatever the figures' distribution. Below 6 rounds no rank
// qualifies: then the extremes, which cover 1 - 2^(1-n) (94% at 5).
struct MedianInterval {
  double lo = 0, hi = 0;
  double coverage = 0;  // the chance that the interval holds the median
};

inline MedianInterval MedianIntervalOf(std::vector<double> values) {
  MedianInterval interval;
  const size_t n = values.size();
  if (n == 0) return interval;
  std::sort(values.begin(), values.end());
  // below[k] = P(X < k + 1) = P(X <= k) for X ~ Binomial(n, 1/2).
  std::vector<double> below(n + 1);
  double term = std::pow(0.5, static_cast<double>(n));  // P(X = 0)
  double sum = 0;
  for (size_t k = 0; k <= n; ++k) {
    sum += term;
    below[k] = sum;
    term = term * static_cast<double>(n - k) / static_cast<double>(k + 1);
  }
  size_t rank = 1;  // 1-based
  while (rank + 1 <= (n + 1) / 2 && below[rank] <= 0.025) ++rank;
  interval.lo = values[rank - 1];
  interval.hi = values[n - rank];
  interval.coverage = 1 - 2 * below[rank - 1];
  return interval;
}

// What one comparison measured over the rounds: the per-round ratios ours /
// baseline of throughput and of CPU per item.
struct Comparison {
  std::vector<double> ratio;
  std::vector<double> cpu_ratio;
};

// The figures of benchmark `name` of side `side` in one round, or null.
inline const Figures* FiguresIn(const std::map<std::string, SideFigures>& round,
                                const std::string& side, const std::string& name) {
  auto side_figures = round.find(side);
  if (side_figures == round.end()) return nullptr;
  auto figures = side_figures->second.find(name);
  return figures != side_figures->second.end() ? &figures->second : nullptr;
}

// Prints one comparison line: the median over the rounds of the per-round
// ratio ours / baseline (>= 1: ours is faster) with the median's confidence
// interval (MedianIntervalOf) and the ratios' range; the medians of both
// throughputs, of CPU per item of each and of the per-round CPU ratio, and
// of context switches and minor page faults per item. Returns the per-round
// ratios.
inline Comparison PrintComparison(const Rounds& rounds, const char* what,
                                  const std::string& ours_side, const std::string& ours,
                                  const std::string& base_side, const std::string& base) {
  Comparison comparison;
  std::vector<double>& ratio = comparison.ratio;
  std::vector<double>& cpu_ratio = comparison.cpu_ratio;
  std::vector<double> ours_ips, base_ips, ours_cpu, base_cpu, ours_cs, base_cs, ours_pf, base_pf;
  for (const auto& round : rounds) {
    const Figures* a = FiguresIn(round, ours_side, ours);
    const Figures* b = FiguresIn(round, base_side, base);
    if (a == nullptr || b == nullptr) continue;
    if (a->items_per_second <= 0 || b->items_per_second <= 0) continue;
    ours_ips.push_back(a->items_per_second);
    base_ips.push_back(b->items_per_second);
    ratio.push_back(a->items_per_second / b->items_per_second);
    ours_cpu.push_back(a->cpu_us_per_item);
    base_cpu.push_back(b->cpu_us_per_item);
    if (b->cpu_us_per_item > 0) cpu_ratio.push_back(a->cpu_us_per_item / b->cpu_us_per_item);
    ours_cs.push_back(a->switches_per_item);
    base_cs.push_back(b->switches_per_item);
    ours_pf.push_back(a->faults_per_item);
    base_pf.push_back(b->faults_per_item);
  }
  if (ratio.empty()) return comparison;
  const MedianInterval interval = MedianIntervalOf(ratio);
  std::printf(
      "%-40s %5.2f [%.0f%% CI %.2f-%.2f, range %.2f-%.2f]  (%.4g vs %.4g /s)  "
      "CPU/call %.3g vs %.3g us = %.2fx  switches/call %.2f vs %.2f  faults/call %.2f vs %.2f  [%zu rounds]\n",
      what, Median(ratio), 100 * interval.coverage, interval.lo, interval.hi,
      *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()),
      Median(ours_ips), Median(base_ips), Median(ours_cpu), Median(base_cpu), Median(cpu_ratio),
      Median(ours_cs), Median(base_cs), Median(ours_pf), Median(base_pf), ratio.size());
  return comparison;
}

// One target's line: the median of the per-round figures with its
// confidence interval (MedianIntervalOf) against `target` (the figure must
// be at least it when `at_least`, else at most): met when the whole
// interval is on the right side, missed when it is all on the wrong one,
// else undecided (more rounds may decide).
inline void PrintVerdict(const std::string& what, const std::vector<double>& figures,
                         double target, bool at_least) {
  if (figures.empty()) return;
  const MedianInterval interval = MedianIntervalOf(figures);
  const bool met = at_least ? interval.lo >= target : interval.hi <= target;
  const bool missed = at_least ? interval.hi < target : interval.lo > target;
  const char* verdict = interval.coverage < 0.9 ? "too few rounds"
                        : met                   ? "met"
                        : missed                ? "missed"
                                                : "undecided";
  std::printf("%-30s %.2f [%.2f-%.2f] %s %.2f: %s\n", what.c_str(), Median(figures), interval.lo,
              interval.hi, at_least ? ">=" : "<=", target, verdict);
}

}  // namespace plimb::tesk::bench
