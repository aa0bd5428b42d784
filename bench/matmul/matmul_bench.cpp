// Throughput of `matmul` on the shapes the networks use, against the core's own FMA
// peak (measured here, in the same run) and against a raw Eigen call of the same shape.
//
//   build/<dir>/bench/matmul/matmul_bench [--benchmark_min_time=0.2]
//
// The summary at the end gives, per shape: GFLOP/s of `matmul`, its fraction of the
// measured single-core peak, GFLOP/s of the raw Eigen call and the wrapper's overhead.

#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

#include "morvex/layers/matmul.hpp"

namespace {

// ---------------------------------------------------------------- the core's peak

// Independent FMA chains, enough to cover the latency of both FMA ports.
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
  for (int run = 0; run < 5; ++run) {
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
  state.counters["GFLOP/s"] =
      benchmark::Counter(FLOPS_PER_FMA_ITERATION * double(iterations) * double(state.iterations()) * 1e-9,
                         benchmark::Counter::kIsRate);
}

// ---------------------------------------------------------------- the products

struct Shape {
  std::uint64_t m, k, n;
  bool transposed_weight;  // b is stored as [N, K] and read through a transposed view
  std::string name() const {
    return std::to_string(m) + "x" + std::to_string(k) + "x" + std::to_string(n) + (transposed_weight ? "_bT" : "");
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
  const Tensor b = s.transposed_weight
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

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With --benchmark_repetitions the medians are summarised, else the single runs.
      const bool wanted = run.repetitions > 1 ? run.run_type == Run::RT_Aggregate && run.aggregate_name == "median"
                                              : run.run_type == Run::RT_Iteration;
      if (!wanted || run.error_occurred) continue;
      std::string name = run.benchmark_name();
      if (const auto suffix = name.rfind("_median"); suffix != std::string::npos) name.resize(suffix);
      const auto slash = name.find('/');
      if (slash == std::string::npos) continue;
      Row& row = rows_[name.substr(slash + 1)];
      const double seconds = run.GetAdjustedRealTime();
      const double gflops = run.counters.count("GFLOP/s") ? double(run.counters.at("GFLOP/s")) : 0;
      if (name.rfind("matmul/", 0) == 0) {
        row.ours_time = seconds, row.ours_gflops = gflops;
        row.of_peak = run.counters.count("of_peak") ? double(run.counters.at("of_peak")) : 0;
      } else if (name.rfind("eigen/", 0) == 0) {
        row.raw_time = seconds, row.raw_gflops = gflops;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nsingle-core FMA peak measured in this run: %.1f GFLOP/s\n", g_peak * 1e-9);
    std::printf("%-16s %12s %9s %12s %10s\n", "shape", "matmul GF/s", "of peak", "Eigen GF/s", "overhead");
    for (const auto& [shape, row] : order()) {
      std::printf("%-16s %12.2f %8.1f%% %12.2f %9.1f%%\n", shape.c_str(), row.ours_gflops, 100 * row.of_peak,
                  row.raw_gflops, row.raw_time > 0 ? 100 * (row.ours_time / row.raw_time - 1) : 0.0);
    }
  }

 private:
  struct Row {
    double ours_time = 0, ours_gflops = 0, of_peak = 0, raw_time = 0, raw_gflops = 0;
  };
  std::vector<std::pair<std::string, Row>> order() const {
    std::vector<std::pair<std::string, Row>> out;
    for (const std::string& name : registered_) {
      if (auto it = rows_.find(name); it != rows_.end()) out.emplace_back(name, it->second);
    }
    return out;
  }

 public:
  std::vector<std::string> registered_;

 private:
  std::map<std::string, Row> rows_;
};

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

  SummaryReporter reporter;
  benchmark::RegisterBenchmark("fma_peak", BM_FmaPeak);
  for (const Shape& s : shapes) {
    benchmark::RegisterBenchmark(("matmul/" + s.name()).c_str(), BM_Matmul, s);
    benchmark::RegisterBenchmark(("eigen/" + s.name()).c_str(), BM_EigenRaw, s);
    reporter.registered_.push_back(s.name());
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
