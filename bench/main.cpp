// Entry point of kestralon_bench: runs the registered benchmarks with the
// console reporter, then prints the registered ratios (bench_support.h).
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace {

struct Result {
  double seconds_per_iteration;
  double cycles_per_byte;  // 0 when not measured
};

// The console output as usual, and for each benchmark its fastest repetition.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  CollectingReporter() : benchmark::ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      const auto cycles = run.counters.find("cycles/B");
      const Result r{seconds, cycles == run.counters.end() ? 0.0 : static_cast<double>(cycles->second)};
      auto [it, added] = results.emplace(run.run_name.function_name, r);
      if (!added && seconds < it->second.seconds_per_iteration) it->second = r;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, Result> results;
};

void print_summary(const std::map<std::string, Result> &results) {
  bool header = false;
  for (const BenchRatio &pair : bench_ratios()) {
    const auto ours = results.find(pair.ours);
    if (ours == results.end()) continue;
    double ratio = 0;
    std::string against;
    if (pair.peer) {
      const auto peer = results.find(pair.peer);
      if (peer == results.end()) continue;
      ratio = peer->second.seconds_per_iteration / ours->second.seconds_per_iteration;
      if (peer->second.cycles_per_byte > 0) {
        char text[96];
        snprintf(text, sizeof text, ", peer %.2f cycles/B", peer->second.cycles_per_byte);
        against = text;
      }
    } else {
      if (ours->second.cycles_per_byte <= 0) continue;
      ratio = pair.bound_cycles_per_byte / ours->second.cycles_per_byte;
      char text[96];
      snprintf(text, sizeof text, ", bound %.2f cycles/B", pair.bound_cycles_per_byte);
      against = text;
    }
    if (!header) {
      printf("\nSummary: ratio = peer time / our time (bound / our cycles per byte without a peer)\n");
      printf("core clock now %.3f GHz (dependent-add chain)\n", bench_core_clock_hz() / 1e9);
      header = true;
    }
    char target[48] = "";
    if (pair.target > 0) {
      snprintf(target, sizeof target, "  target %.3f: %s", pair.target,
               ratio >= pair.target ? "met" : "NOT MET");
    }
    char cycles[48] = "";
    if (ours->second.cycles_per_byte > 0) {
      snprintf(cycles, sizeof cycles, "   ours %.3f cycles/B", ours->second.cycles_per_byte);
    }
    printf("ratio %-44s %6.3f%s%s%s\n", pair.label, ratio, cycles, against.c_str(), target);
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter.results);
  benchmark::Shutdown();
  return 0;
}
