// RatioReporter: Google Benchmark's console output, plus the figures kept so
// that a benchmark's main can print each of ours against its baseline from
// the same run: one ratio, or the median ratio over rounds (ours and the
// baseline measured back to back in each round) with its spread.
#pragma once

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace plimb::tesk::bench {

// The middle and the spread of a set of figures.
struct Spread {
  size_t n = 0;
  double median = 0, p25 = 0, p75 = 0, min = 0, max = 0;
};

inline Spread SpreadOf(std::vector<double> values) {
  Spread s;
  s.n = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  // Linear interpolation between the closest ranks.
  auto at = [&](double q) {
    const double pos = q * static_cast<double>(values.size() - 1);
    const size_t lo = static_cast<size_t>(pos);
    const size_t hi = std::min(lo + 1, values.size() - 1);
    return values[lo] + (values[hi] - values[lo]) * (pos - static_cast<double>(lo));
  };
  s.median = at(0.5);
  s.p25 = at(0.25);
  s.p75 = at(0.75);
  s.min = values.front();
  s.max = values.back();
  return s;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal.
  RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}

  // Names of ours and of its baseline in one round.
  using Round = std::pair<std::string, std::string>;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto items = run.counters.find("items_per_second");
      figures_[run.benchmark_name()] =
          items != run.counters.end() ? items->second.value : run.GetAdjustedRealTime();
      for (const auto& [counter, value] : run.counters) {
        counters_[run.benchmark_name()][counter] = value.value;
      }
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

  // Prints the median over `rounds` of each round's ratio (>= 1: ours at
  // least as good), with the quartiles and the extremes of those ratios and
  // the medians of both figures:
  //   "what  0.93 [IQR 0.90-0.96, range 0.85-1.02, 15 rounds] (ours 1.2e+04, baseline 1.3e+04)"
  // The figure is the run's items/s (or real time), or the named counter.
  // Rounds with a figure missing or zero are skipped.
  void PrintRoundRatio(const char* what, const std::vector<Round>& rounds, bool higher_is_better,
                       const std::string& counter = "") const {
    std::vector<double> ratios, ours, base;
    for (const Round& round : rounds) {
      const double a = Figure(round.first, counter), b = Figure(round.second, counter);
      if (a == 0 || b == 0) continue;
      ours.push_back(a);
      base.push_back(b);
      ratios.push_back(higher_is_better ? a / b : b / a);
    }
    if (ratios.empty()) return;
    const Spread r = SpreadOf(ratios);
    std::printf("%-40s %.2f [IQR %.2f-%.2f, range %.2f-%.2f, %zu rounds] (ours %.4g, baseline %.4g)\n",
                what, r.median, r.p25, r.p75, r.min, r.max, r.n, SpreadOf(ours).median,
                SpreadOf(base).median);
  }

  // The run's figure (items/s or real time), or its counter `counter`; 0
  // when the run or the counter is unknown.
  double Figure(const std::string& name, const std::string& counter = "") const {
    if (counter.empty()) {
      auto it = figures_.find(name);
      return it == figures_.end() ? 0 : it->second;
    }
    auto run = counters_.find(name);
    if (run == counters_.end()) return 0;
    auto it = run->second.find(counter);
    return it == run->second.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> figures_;  // benchmark name -> figure
  std::map<std::string, std::map<std::string, double>> counters_;  // name -> counter -> value
};

}  // namespace plimb::tesk::bench
