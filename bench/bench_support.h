// What the benchmark files of kestralon_bench share: throughput and
// cycles-per-byte counters, and the pairs that the closing summary compares.
#ifndef KESTRALON_BENCH_SUPPORT_H
#define KESTRALON_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <vector>

// A pair for the closing summary: the time of `peer` over the time of `ours`
// (both benchmark names; how many times faster ours is). Without a peer,
// `bound_cycles_per_byte` stands in for it: the ratio is that bound over our
// measured core cycles per byte. `target` is the ratio to reach (0 for none).
struct BenchRatio {
  const char *label;
  const char *ours;
  const char *peer;
  double bound_cycles_per_byte;
  double target;
};

// Registers a pair at static initialisation; returns a value to keep in a
// namespace-scope variable.
int bench_register_ratio(const BenchRatio &ratio);

// Every registered pair, in registration order.
std::vector<BenchRatio> &bench_ratios();

// Core clock in Hz, measured now by timing a chain of dependent additions
// (one cycle each) for about 20 ms; 0 where the chain cannot be written for
// the processor.
double bench_core_clock_hz();

// Times the benchmark loop between its construction and report(). report()
// sets bytes per second and two per-byte counters:
//   cycles/B  core clock cycles per byte (wall time x bench_core_clock_hz,
//             measured right after the loop)
//   tsc/B     time-stamp counter ticks per byte (__rdtsc; constant rate, x86 only)
class ByteTimer {
 public:
  ByteTimer();
  void report(benchmark::State &state, size_t bytes_per_iteration) const;

 private:
  std::chrono::steady_clock::time_point start_time_;
  uint64_t start_tsc_;
};

#endif
