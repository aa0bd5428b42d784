#pragma once
// Timing shared by the benchmarks that compare two calls within one run.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace bench {

// Seconds per call of f: the best of several batches, each long enough to swamp the
// clock's resolution.
template <class F>
double seconds_per_call(F&& f) {
  double best = 1e30;
  for (int batch = 0; batch < 7; ++batch) {
    std::int64_t calls = 0;
    const auto t0 = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
      for (int i = 0; i < 16; ++i) f();
      calls += 16;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    } while (elapsed < 0.01);
    best = std::min(best, elapsed / double(calls));
  }
  return best;
}

}  // namespace bench
