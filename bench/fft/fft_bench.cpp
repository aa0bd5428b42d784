// Real forward plus inverse transform at the host FFT sizes that matter, ours against
// FFTW (measured plans, single precision, out of place). Each benchmark times both in
// the same run and reports
//   vs_fftw  our time / FFTW's time (target: at most 2)
//   vs_pow2  our time / our time at the nearest power of two (target for primes: at
//            most 10)

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "bench/bench_timing.hpp"
#include "qor-dsp/fft/fft.hpp"

namespace {

using qor_dsp::Complex;

using bench::seconds_per_call;

struct Ours {
  explicit Ours(std::size_t n)
      : fwd(qor_dsp::real_forward_plan(n)),
        inv(qor_dsp::real_inverse_plan(n)),
        x(n),
        y(n),
        spectrum(n / 2 + 1),
        scratch(std::max(fwd->scratch_size(), inv->scratch_size())) {
    for (std::size_t i = 0; i < n; ++i) x[i] = float(std::sin(0.37 * double(i)));
  }
  void run() {
    fwd->execute(x, spectrum, scratch);
    inv->execute(spectrum, y, scratch);
    benchmark::DoNotOptimize(y.data());
  }
  std::shared_ptr<const qor_dsp::RealForwardFft> fwd;
  std::shared_ptr<const qor_dsp::RealInverseFft> inv;
  std::vector<float> x, y;
  std::vector<Complex> spectrum, scratch;
};

struct Fftw {
  explicit Fftw(std::size_t n)
      : x(fftwf_alloc_real(n)), y(fftwf_alloc_real(n)), spectrum(fftwf_alloc_complex(n / 2 + 1)) {
    const int len = static_cast<int>(n);
    fwd = fftwf_plan_dft_r2c_1d(len, x, spectrum, FFTW_MEASURE);
    inv = fftwf_plan_dft_c2r_1d(len, spectrum, y, FFTW_MEASURE);
    for (std::size_t i = 0; i < n; ++i) x[i] = float(std::sin(0.37 * double(i)));
  }
  ~Fftw() {
    fftwf_destroy_plan(fwd);
    fftwf_destroy_plan(inv);
    fftwf_free(x);
    fftwf_free(y);
    fftwf_free(spectrum);
  }
  void run() {
    fftwf_execute(fwd);
    fftwf_execute(inv);  // may overwrite spectrum, which the next forward rewrites
    benchmark::DoNotOptimize(y);
  }
  float* x;
  float* y;
  fftwf_complex* spectrum;
  fftwf_plan fwd, inv;
};

std::size_t nearest_power_of_two(std::size_t n) {
  std::size_t p = 1;
  while (p * 2 <= n) p *= 2;
  return (n - p) <= (2 * p - n) ? p : 2 * p;
}

void BM_ForwardInverse(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Ours ours(n);
  Fftw fftw(n);
  for (auto _ : state) ours.run();

  const double t_ours = seconds_per_call([&] { ours.run(); });
  const double t_fftw = seconds_per_call([&] { fftw.run(); });
  Ours pow2(nearest_power_of_two(n));
  const double t_pow2 = seconds_per_call([&] { pow2.run(); });
  state.counters["ours_ns"] = t_ours * 1e9;
  state.counters["fftw_ns"] = t_fftw * 1e9;
  state.counters["vs_fftw"] = t_ours / t_fftw;
  state.counters["vs_pow2"] = t_ours / t_pow2;
}

BENCHMARK(BM_ForwardInverse)
    ->Arg(160)
    ->Arg(320)
    ->Arg(441)
    ->Arg(480)
    ->Arg(882)
    ->Arg(960)
    ->Arg(1920)
    ->Arg(3833)
    ->Arg(3840)
    ->Arg(4410)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
