// GRU steps and Conv2d forwards at the sizes of a DeepFilterNet-type network (hidden 256,
// 64 channels, kernels (1,3) and (3,3) over a streaming window), measured against the
// PyTorch layers on one thread and against this core's FMA peak, both in the same run.
//
// Counters: vs_torch = PyTorch time / our time (above 1: we are faster); of_peak = the
// share of the single-core FMA peak our call reaches. PyTorch is timed by
// torch_layers_bench.py before the benchmarks start; without it vs_torch is absent.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

#include "morvex/arena/arena.hpp"
#include "morvex/layers/conv2d.hpp"
#include "morvex/layers/gru.hpp"
#include "morvex/tensor/tensor.hpp"

namespace {

using morvex::ArenaMemory;
using morvex::Tensor;
using morvex::TensorMut;

// ---------------------------------------------------------------- peak

double fma_chains(long iterations) {
#if defined(__AVX2__) && defined(__FMA__)
  // The chains do not depend on one another, so the core can overlap their FMAs instead of waiting
  // for the previous result. The unroll count below and the 10.0 in measure_peak repeat this N and
  // must change with it.
  constexpr int N = 10;
  __m256 acc[N];
  // Each chain starts at a different value and drifts towards b / (1 - a) = 1e-6 / 1e-4 = 0.01, so
  // a long run neither overflows nor decays into denormals.
  for (int c = 0; c < N; ++c) acc[c] = _mm256_set1_ps(0.5f + 0.01f * float(c));
  const __m256 a = _mm256_set1_ps(0.9999f), b = _mm256_set1_ps(1e-6f);
  for (long i = 0; i < iterations; ++i) {
#pragma GCC unroll 10
    for (int c = 0; c < N; ++c) acc[c] = _mm256_fmadd_ps(acc[c], a, b);
  }
  // Folding every chain into the returned value keeps all ten live; a chain whose result went
  // unused could be optimised away.
  for (int c = 1; c < N; ++c) acc[0] = _mm256_add_ps(acc[0], acc[c]);
  alignas(32) float out[8];
  _mm256_store_ps(out, acc[0]);
  return out[0];
#else
  (void)iterations;
  return 0;
#endif
}

// FLOP/s of one core: 10 chains of 8-wide FMAs, best of five.
double measure_peak() {
  const long iterations = 10'000'000;
  double best = 0;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(fma_chains(iterations));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Chains times lanes times two operations per FMA: 1.6e9 FLOP per run, so a run of 0.02 s
    // gives 80 GFLOP/s. The maximum is kept because interference from other work only makes a run
    // slower.
    best = std::max(best, 10.0 * 8 * 2 * double(iterations) / s);
  }
  return best;
}

double g_peak = 0;                       // FLOP/s
// Filled once by time_torch before the benchmarks run; a case that was not timed has no entry.
std::map<std::string, double> g_torch;  // case -> seconds per call

// Runs the PyTorch timings for every case at once.
void time_torch(const std::vector<std::string>& cases) {
  std::string cmd = std::string(QOR_BENCH_PYTHON) + " " + QOR_BENCH_SOURCE_DIR +
                    "/bench/layers/torch_layers_bench.py";
  // Keys hold no spaces or shell metacharacters, so each one reaches the script as a single
  // argument.
  for (const auto& c : cases) cmd += " " + c;
  cmd += " 2>/dev/null";
  // Errors are not reported from here: if the pipe cannot be opened or the script prints nothing,
  // g_torch stays empty and the benchmarks still run.
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return;
  // Room for the 255 characters the scan accepts plus the terminator. Reading stops at the first
  // pair that is not a word and a number, and the names must equal the key() strings for the later
  // lookup to succeed.
  char name[256];
  double ns = 0;
  while (std::fscanf(pipe, "%255s %lf", name, &ns) == 2) g_torch[name] = ns * 1e-9;
  pclose(pipe);
}

// An iteration-invariant rate divides the given value by our time per iteration. A PyTorch time of
// 50 us against our 25 us therefore reports 2, and flops / g_peak, the ideal time at peak, becomes
// the share of peak reached.
void set_counters(benchmark::State& state, const std::string& key, double flops) {
  if (g_peak > 0) {
    state.counters["of_peak"] =
        benchmark::Counter(flops / g_peak, benchmark::Counter::kIsIterationInvariantRate);
  }
  state.counters["GFLOP/s"] =
      benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  if (auto it = g_torch.find(key); it != g_torch.end()) {
    state.counters["vs_torch"] =
        benchmark::Counter(it->second, benchmark::Counter::kIsIterationInvariantRate);
  }
}

// Draws advance the caller's generator, so with its fixed seed the order of calls decides which
// values each buffer gets.
std::vector<float> random_values(std::mt19937& rng, std::size_t n, float scale) {
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

morvex::RegionSizes regions() { return {.bump = 1u << 20, .stack = 8u << 20, .heap = 8u << 20}; }

// ---------------------------------------------------------------- GRU

struct GruCase {
  std::uint64_t input, hidden, layers;
  // One string serves as script argument, g_torch key and part of the benchmark name, for example
  // gru:256:256:2.
  std::string key() const {
    return "gru:" + std::to_string(input) + ":" + std::to_string(hidden) + ":" +
           std::to_string(layers);
  }
};

void BM_GruStep(benchmark::State& state, GruCase c) {
  std::mt19937 rng(1);
  const std::uint64_t h3 = 3 * c.hidden;
  std::vector<std::vector<float>> values;
  std::vector<Tensor> tensors;
  // The weights keep pointers into this vector, so it must never reallocate: four tensors per
  // layer are reserved up front. The outer values vector may grow, since moving its inner vectors
  // leaves their heap buffers in place.
  tensors.reserve(4 * c.layers);
  morvex::GruWeights weights;
  for (std::uint64_t l = 0; l < c.layers; ++l) {
    // Layers after the first take the previous layer's hidden output as their input.
    const std::uint64_t in = l == 0 ? c.input : c.hidden;
    values.push_back(random_values(rng, in * h3, 0.1f));
    tensors.push_back(Tensor::from_slice(values.back().data(), in * h3, {in, h3}));
    values.push_back(random_values(rng, c.hidden * h3, 0.1f));
    tensors.push_back(Tensor::from_slice(values.back().data(), c.hidden * h3, {c.hidden, h3}));
    for (int b = 0; b < 2; ++b) {
      values.push_back(random_values(rng, h3, 0.1f));
      tensors.push_back(Tensor::from_slice(values.back().data(), h3, {h3}));
    }
    // Index of the first of the four tensors just added: input weights, recurrent weights, then
    // the two bias vectors.
    const std::size_t k = tensors.size() - 4;
    weights[l] = morvex::GruLayerWeights{&tensors[k], &tensors[k + 1], &tensors[k + 2],
                                         &tensors[k + 3]};
  }
  const morvex::Gru gru =
      morvex::Gru::create({.input_size = c.input, .hidden_size = c.hidden, .num_layers = c.layers,
                           .bias = true},
                          weights)
          .value();
  ArenaMemory memory(regions());
  auto& ctx = memory.context();
  std::vector<float> x = random_values(rng, c.input, 1.0f);
  // Starts empty and is handed into each step and taken back from its result, so every step
  // continues from the last. Declared after memory, it is destroyed before it.
  TensorMut st;
  for (auto _ : state) {
    auto out = gru.forward(ctx, TensorMut::from_slice(x.data(), x.size(), {1, 1, c.input}),
                           std::move(st));
    st = std::move(out.state);
    benchmark::DoNotOptimize(out.output.data());
  }
  // Counts matrix products only, without biases or activations. With 256 inputs and 256 hidden
  // units one layer is 2 * 512 * 768 = 786432 FLOP, and a second layer doubles it.
  const double flops = 2.0 * double(c.input + c.hidden) * double(h3) +
                       2.0 * double(c.layers - 1) * double(2 * c.hidden) * double(h3);
  set_counters(state, c.key(), flops);
}

// ---------------------------------------------------------------- Conv2d

struct ConvCase {
  std::uint64_t cin, cout, groups, h, w, kh, kw, sh, sw, ph, pw;
  // The fields are joined in declaration order, so reordering them changes what the script
  // receives; the first case gives conv2d:64:64:1:1:32:1:3:1:2:0:1.
  std::string key() const {
    std::string k = "conv2d";
    for (auto v : {cin, cout, groups, h, w, kh, kw, sh, sw, ph, pw}) k += ":" + std::to_string(v);
    return k;
  }
};

void BM_Conv2d(benchmark::State& state, ConvCase c) {
  std::mt19937 rng(2);
  // Weights per output channel: 64 / 1 * 1 * 3 = 192 for the plain (1,3) case, but 64 / 64 * 3 * 3
  // = 9 for the depthwise (3,3) one. The channel count must be divisible by groups.
  const std::uint64_t cols = c.cin / c.groups * c.kh * c.kw;
  std::vector<float> w = random_values(rng, c.cout * cols, 0.1f);
  std::vector<float> b = random_values(rng, c.cout, 0.1f);
  const Tensor weight = Tensor::from_slice(w.data(), w.size(), {c.cout, cols});
  const Tensor bias = Tensor::from_slice(b.data(), b.size(), {c.cout});
  morvex::Conv2dConfig cfg;
  cfg.in_channels = c.cin;
  cfg.out_channels = c.cout;
  cfg.groups = c.groups;
  cfg.kernel_size = {c.kh, c.kw};
  cfg.stride = {c.sh, c.sw};
  cfg.padding = {c.ph, c.pw};
  cfg.kind = morvex::conv_kind_for(c.cin, c.cout, c.groups);
  const morvex::Conv2d conv = morvex::Conv2d::create(cfg, weight, &bias).value();
  const auto size = conv.output_size(c.h, c.w).value();
  ArenaMemory memory(regions());
  auto& ctx = memory.context();
  std::vector<float> x = random_values(rng, c.cin * c.h * c.w, 1.0f);
  for (auto _ : state) {
    TensorMut out =
        conv.forward(ctx, TensorMut::from_slice(x.data(), x.size(), {1, c.cin, c.h, c.w}));
    benchmark::DoNotOptimize(out.data());
  }
  // Each output element costs one multiply-add per weight column. In the first case 32 bins at
  // stride 2 give 16 outputs, so 2 * 64 * 16 * 192 = 393216 FLOP.
  const double flops = 2.0 * double(c.cout) * double(size[0] * size[1]) * double(cols);
  set_counters(state, c.key(), flops);
}

const GruCase GRU_CASES[] = {{256, 256, 1}, {256, 256, 2}};

// One streaming frame of 32 ERB bands or 96 deep-filter bins; (3, 3) kernels see the
// last three frames, so the time axis is not padded.
const ConvCase CONV_CASES[] = {
    {64, 64, 1, 1, 32, 1, 3, 1, 2, 0, 1},   // plain (1,3), frequency stride 2
    {64, 64, 1, 3, 32, 3, 3, 1, 1, 0, 1},   // plain (3,3)
    {64, 64, 1, 3, 96, 3, 3, 1, 1, 0, 1},   // plain (3,3), 96 bins
    {64, 64, 64, 1, 32, 1, 3, 1, 2, 0, 1},  // depthwise (1,3), frequency stride 2
    {64, 64, 64, 3, 32, 3, 3, 1, 1, 0, 1},  // depthwise (3,3)
    {64, 64, 1, 1, 32, 1, 1, 1, 1, 0, 0},   // pointwise 1x1
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The peak and the PyTorch times must be in place before the benchmarks run, because
  // set_counters reads both globals.
  g_peak = measure_peak();
  std::vector<std::string> keys;
  for (const auto& c : GRU_CASES) keys.push_back(c.key());
  for (const auto& c : CONV_CASES) keys.push_back(c.key());
  time_torch(keys);
  // The count shows how many cases PyTorch timed; fewer than the total means some benchmarks will
  // lack vs_torch.
  std::printf("single-core FMA peak: %.1f GFLOP/s; PyTorch timings: %zu of %zu cases\n",
              g_peak * 1e-9, g_torch.size(), keys.size());
  for (const auto& c : GRU_CASES) {
    benchmark::RegisterBenchmark(("gru_step/" + c.key()).c_str(), BM_GruStep, c);
  }
  for (const auto& c : CONV_CASES) {
    benchmark::RegisterBenchmark(("conv2d/" + c.key()).c_str(), BM_Conv2d, c);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
