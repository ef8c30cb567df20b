#pragma once
// The ending of a bench that measures us beside a reference: after the usual
// table it prints, for each pair, the ratio of the medians of their runs
// (run with --benchmark_repetitions=3 --benchmark_enable_random_interleaving
// for three interleaved rounds), and the load average before and after, so a
// reader sees the conditions the figures were taken under.
//
//   int main(int argc, char** argv) {
//     return plomb::bench::RunSideBySide(argc, argv, {{"Decode/Video", "NlohmannParse/Video", Ratio::kTime}});
//   }

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace plomb::bench {

enum class Ratio {
  kTime,  // our time over the reference's: under 1 means we are faster
  kRate,  // our rate over the reference's (its time over ours): over 1 means we are faster
};

struct Pair {
  std::string ours, reference;  // benchmark names, or the start of them
  Ratio ratio;
};

inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Keeps each run's real time per iteration (seconds) beside the table.
class SideBySideReporter : public benchmark::ConsoleReporter {
 public:
  SideBySideReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      seconds_[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)].push_back(
          r.real_accumulated_time / static_cast<double>(r.iterations));
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Median seconds per iteration of the runs whose name starts with `name`.
  bool Median(const std::string& name, double& out, size_t& rounds) const {
    std::vector<double> all;
    for (const auto& [n, v] : seconds_) {
      if (n.rfind(name, 0) == 0) all.insert(all.end(), v.begin(), v.end());
    }
    if (all.empty()) return false;
    std::sort(all.begin(), all.end());
    out = all[all.size() / 2];
    rounds = all.size();
    return true;
  }

 private:
  std::map<std::string, std::vector<double>> seconds_;
};

inline int RunSideBySide(int argc, char** argv, const std::vector<Pair>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string before = LoadAverage();
  SideBySideReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nside by side (median of the rounds; load average %s before, %s after):\n", before.c_str(),
              LoadAverage().c_str());
  for (const auto& p : pairs) {
    double ours = 0, ref = 0;
    size_t n = 0, m = 0;
    if (!reporter.Median(p.ours, ours, n) || !reporter.Median(p.reference, ref, m) || ours <= 0 || ref <= 0) continue;
    const bool time = p.ratio == Ratio::kTime;
    std::printf("  %-28s vs %-28s %s %.2fx  (%zu and %zu rounds)\n", p.ours.c_str(), p.reference.c_str(),
                time ? "time" : "rate", time ? ours / ref : ref / ours, n, m);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace plomb::bench
