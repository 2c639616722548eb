// RatioReporter: Google Benchmark's console output, plus the figures kept so
// that a benchmark's main can print each of ours against its baseline from
// the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace plimb::tesk::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto items = run.counters.find("items_per_second");
      figures_[run.benchmark_name()] =
          items != run.counters.end() ? items->second.value : run.GetAdjustedRealTime();
    }
  }

  // Prints "what ratio (ours x, baseline y)"; a ratio >= 1 means ours is at
  // least as good. Runs that did not happen (filtered out) print nothing.
  void PrintRatio(const char* what, const std::string& ours, const std::string& base,
                  bool higher_is_better) const {
    auto a = figures_.find(ours), b = figures_.find(base);
    if (a == figures_.end() || b == figures_.end() || b->second == 0 || a->second == 0) return;
    const double ratio = higher_is_better ? a->second / b->second : b->second / a->second;
    std::printf("%-44s %.2f (ours %.4g, baseline %.4g)\n", what, ratio, a->second, b->second);
  }

 private:
  std::map<std::string, double> figures_;  // benchmark name -> figure
};

}  // namespace plimb::tesk::bench
