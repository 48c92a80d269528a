// Counters and the summary registry for kestralon_bench.
#include "bench/bench_support.h"

#include <algorithm>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define KESTRALON_BENCH_X86 1
#endif

namespace {

uint64_t read_tsc() {
#if defined(KESTRALON_BENCH_X86)
  return __rdtsc();
#else
  return 0;
#endif
}

double measure_core_clock_hz() {
#if defined(KESTRALON_BENCH_X86)
  // Ten dependent additions a turn: ten cycles, whatever the loop around them
  // costs, since its own work runs beside the chain. Best of three short
  // runs (about 20 ms in all), so that it can be taken right after each
  // timed loop, at the clock that loop ran at.
  const uint64_t turns = 2000000;
  double best = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint32_t x = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < turns; ++i) {
      __asm__ volatile(
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
          : "+r"(x));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, 10.0 * static_cast<double>(turns) / seconds);
  }
  return best;
#else
  return 0;
#endif
}

}  // namespace

std::vector<BenchRatio> &bench_ratios() {
  static std::vector<BenchRatio> ratios;
  return ratios;
}

int bench_register_ratio(const BenchRatio &ratio) {
  bench_ratios().push_back(ratio);
  return 0;
}

double bench_core_clock_hz() {
  return measure_core_clock_hz();
}

ByteTimer::ByteTimer() : start_time_(std::chrono::steady_clock::now()), start_tsc_(read_tsc()) {}

void ByteTimer::report(benchmark::State &state, size_t bytes_per_iteration) const {
  const uint64_t tsc = read_tsc() - start_tsc_;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time_).count();
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(bytes_per_iteration);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  if (bytes <= 0) return;
  const double hz = bench_core_clock_hz();
  if (hz > 0) state.counters["cycles/B"] = seconds * hz / bytes;
#if defined(KESTRALON_BENCH_X86)
  state.counters["tsc/B"] = static_cast<double>(tsc) / bytes;
#else
  (void)tsc;
#endif
}
