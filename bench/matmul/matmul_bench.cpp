// Throughput of `matmul` on the shapes the networks use, against the core's own FMA
// peak (measured here, in the same run) and against a raw Eigen call of the same shape.
//
//   build/<dir>/bench/matmul/matmul_bench [--benchmark_min_time=0.2]
//
// The summary at the end gives, per shape: GFLOP/s of `matmul`, its fraction of the
// measured single-core peak, GFLOP/s of the raw Eigen call and the wrapper's overhead.
// Run it on an idle core (taskset -c N) for figures worth comparing.

#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

#include "morvex/layers/matmul.hpp"

namespace {

// ---------------------------------------------------------------- the core's peak

// Independent FMA chains, enough to cover the latency of both FMA ports. The loop is
// AVX2 (8 lanes) in every build, so a native AVX-512 build reports its fraction of the
// AVX2 peak.
constexpr int CHAINS = 12;

double fma_loop(long iterations) {
#if defined(__AVX2__) && defined(__FMA__)
  __m256 acc[CHAINS];
  for (int c = 0; c < CHAINS; ++c) acc[c] = _mm256_set1_ps(0.001f * float(c));
  const __m256 mul = _mm256_set1_ps(0.999999f), add = _mm256_set1_ps(1e-7f);
  for (long i = 0; i < iterations; ++i) {
    // Unrolled so that the chains stay in registers.
#pragma GCC unroll 16
    for (int c = 0; c < CHAINS; ++c) acc[c] = _mm256_fmadd_ps(acc[c], mul, add);
  }
  __m256 sum = acc[0];
  for (int c = 1; c < CHAINS; ++c) sum = _mm256_add_ps(sum, acc[c]);
  alignas(32) float out[8];
  _mm256_store_ps(out, sum);
  return double(out[0]);
#else
  float acc[CHAINS];
  for (int c = 0; c < CHAINS; ++c) acc[c] = 0.001f * float(c);
  for (long i = 0; i < iterations; ++i)
    for (int c = 0; c < CHAINS; ++c) acc[c] = acc[c] * 0.999999f + 1e-7f;
  return double(acc[0]);
#endif
}

constexpr double FLOPS_PER_FMA_ITERATION =
#if defined(__AVX2__) && defined(__FMA__)
    CHAINS * 8 * 2;
#else
    CHAINS * 2;
#endif

// Best of a few timed runs: FLOP/s of one core.
double measure_peak() {
  const long iterations = 20'000'000;
  double best = 0;
  for (int run = 0; run < 10; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(fma_loop(iterations));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, FLOPS_PER_FMA_ITERATION * double(iterations) / s);
  }
  return best;
}

double g_peak = 0;  // FLOP/s

void BM_FmaPeak(benchmark::State& state) {
  const long iterations = 1'000'000;
  for (auto _ : state) benchmark::DoNotOptimize(fma_loop(iterations));
  state.counters["GFLOP/s"] = benchmark::Counter(
      FLOPS_PER_FMA_ITERATION * double(iterations) * double(state.iterations()) * 1e-9,
      benchmark::Counter::kIsRate);
}

// ---------------------------------------------------------------- the products

struct Shape {
  std::uint64_t m, k, n;
  bool transposed_weight;  // b is stored as [N, K] and read through a transposed view
  std::string name() const {
    return std::to_string(m) + "x" + std::to_string(k) + "x" + std::to_string(n) +
           (transposed_weight ? "_bT" : "");
  }
};

struct Operands {
  std::vector<float> a, b, c;
  explicit Operands(const Shape& s) : a(s.m * s.k), b(s.k * s.n), c(s.m * s.n) {
    std::mt19937 g(1);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (float& x : a) x = d(g);
    for (float& x : b) x = d(g);
  }
};

void set_counters(benchmark::State& state, const Shape& s) {
  const double flops = 2.0 * double(s.m) * double(s.k) * double(s.n) * double(state.iterations());
  state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsRate);
  state.counters["of_peak"] = benchmark::Counter(flops / g_peak, benchmark::Counter::kIsRate);
}

void BM_Matmul(benchmark::State& state, Shape s) {
  Operands op(s);
  using morvex::Tensor;
  using morvex::TensorMut;
  const Tensor a = Tensor::from_slice(op.a.data(), op.a.size(), morvex::Dims{s.m, s.k});
  const Tensor b =
      s.transposed_weight
          ? Tensor::from_raw_parts(op.b.data(), op.b.size(), 2, {1, 1, s.k, s.n}, {0, 0, 1, s.k})
          : Tensor::from_slice(op.b.data(), op.b.size(), morvex::Dims{s.k, s.n});
  TensorMut c = TensorMut::from_slice(op.c.data(), op.c.size(), morvex::Dims{s.m, s.n});
  for (auto _ : state) {
    morvex::matmul(a, b, c);
    benchmark::ClobberMemory();
  }
  set_counters(state, s);
}

void BM_EigenRaw(benchmark::State& state, Shape s) {
  Operands op(s);
  using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  using ColMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
  Eigen::Map<const RowMajor> a(op.a.data(), Eigen::Index(s.m), Eigen::Index(s.k));
  Eigen::Map<RowMajor> c(op.c.data(), Eigen::Index(s.m), Eigen::Index(s.n));
  if (s.transposed_weight) {
    Eigen::Map<const ColMajor> b(op.b.data(), Eigen::Index(s.k), Eigen::Index(s.n));
    for (auto _ : state) {
      c.noalias() = a * b;
      benchmark::ClobberMemory();
    }
  } else {
    Eigen::Map<const RowMajor> b(op.b.data(), Eigen::Index(s.k), Eigen::Index(s.n));
    for (auto _ : state) {
      c.noalias() = a * b;
      benchmark::ClobberMemory();
    }
  }
  set_counters(state, s);
}

// ---------------------------------------------------------------- the summary

// On a shared machine single runs swing by tens of percent, so the summary times both
// calls in alternating short batches and keeps each one's fastest batch: the two see the
// same machine state, and the minimum is the least disturbed figure.
struct Paired {
  double ours_ns = 0, raw_ns = 0;
};

template <class F>
double batch_ns(F&& f, int calls) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    f();
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
         calls;
}

Paired measure_paired(const Shape& s) {
  Operands op(s);
  const morvex::Tensor a =
      morvex::Tensor::from_slice(op.a.data(), op.a.size(), morvex::Dims{s.m, s.k});
  const morvex::Tensor b =
      s.transposed_weight
          ? morvex::Tensor::from_raw_parts(op.b.data(), op.b.size(), 2, {1, 1, s.k, s.n},
                                           {0, 0, 1, s.k})
          : morvex::Tensor::from_slice(op.b.data(), op.b.size(), morvex::Dims{s.k, s.n});
  morvex::TensorMut c =
      morvex::TensorMut::from_slice(op.c.data(), op.c.size(), morvex::Dims{s.m, s.n});
  using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  using ColMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
  Eigen::Map<const RowMajor> ea(op.a.data(), Eigen::Index(s.m), Eigen::Index(s.k));
  Eigen::Map<const RowMajor> eb(op.b.data(), Eigen::Index(s.k), Eigen::Index(s.n));
  Eigen::Map<const ColMajor> ebt(op.b.data(), Eigen::Index(s.k), Eigen::Index(s.n));
  Eigen::Map<RowMajor> ec(op.c.data(), Eigen::Index(s.m), Eigen::Index(s.n));
  auto ours = [&] { morvex::matmul(a, b, c); };
  auto raw = [&] {
    if (s.transposed_weight) {
      ec.noalias() = ea * ebt;
    } else {
      ec.noalias() = ea * eb;
    }
  };
  // About 50 microseconds per batch.
  const double flops = 2.0 * double(s.m) * double(s.k) * double(s.n);
  const int calls = std::max(1, int(50e3 / std::max(1.0, flops / 20.0)));
  Paired best{1e30, 1e30};
  for (int round = 0; round < 300; ++round) {
    best.ours_ns = std::min(best.ours_ns, batch_ns(ours, calls));
    best.raw_ns = std::min(best.raw_ns, batch_ns(raw, calls));
  }
  return best;
}

void print_summary(const std::vector<Shape>& shapes) {
  std::printf("\nsingle-core FMA peak measured in this run: %.1f GFLOP/s\n", g_peak * 1e-9);
  std::printf("fastest of 300 alternating batches per call:\n");
  std::printf("%-16s %12s %9s %12s %10s\n", "shape", "matmul GF/s", "of peak", "Eigen GF/s",
              "overhead");
  for (const Shape& s : shapes) {
    const Paired p = measure_paired(s);
    const double flops = 2.0 * double(s.m) * double(s.k) * double(s.n);
    const double ours = flops / p.ours_ns, raw = flops / p.raw_ns;  // GFLOP/s
    std::printf("%-16s %12.2f %8.1f%% %12.2f %9.1f%%\n", s.name().c_str(), ours,
                100 * ours * 1e9 / g_peak, raw, 100 * (p.ours_ns / p.raw_ns - 1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_peak = measure_peak();

  std::vector<Shape> shapes;
  for (std::uint64_t k : {64, 256, 512})
    for (std::uint64_t n : {96, 256, 768}) shapes.push_back({1, k, n, false});
  shapes.push_back({16, 96, 32, false});
  shapes.push_back({64, 144, 32, false});
  shapes.push_back({96, 288, 64, false});
  shapes.push_back({1, 256, 768, true});
  shapes.push_back({64, 144, 32, true});

  benchmark::RegisterBenchmark("fma_peak", BM_FmaPeak);
  for (const Shape& s : shapes) {
    benchmark::RegisterBenchmark(("matmul/" + s.name()).c_str(), BM_Matmul, s);
    benchmark::RegisterBenchmark(("eigen/" + s.name()).c_str(), BM_EigenRaw, s);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A busy neighbour lowers a peak measurement, never raises it: keep the best one.
  g_peak = std::max(g_peak, measure_peak());
  print_summary(shapes);
  return 0;
}
