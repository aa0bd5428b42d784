// Time per frame of the DeepFilterNet forward pass at DeepFilterNet2-like sizes, against
// the PyTorch reference on one thread and against this core's FMA peak, in one run.
//
// Configuration (dfn_settings.hpp): 48 kHz, FFT 960, hop 480 (481 bins),
// 32 ERB bands, 96 deep-filter bins, filter order 5, filter lookahead 2, conv lookahead 2,
// input kernel 3x3, conv kernel 1x3, 64 channels, separable blocks, hidden size 256,
// 8 groups, GRU layers 1 (encoder), 2 (ERB decoder), 2 (DF decoder), VAD head off.
//
// Counters: macs = multiply-adds per frame (convolutions, linear and GRU products, ERB
// matrices, deep filter); vs_torch = PyTorch time / our time; of_peak = the share of the
// single-core FMA peak (2 FLOP per multiply-add); rtf = time per frame / 10 ms hop;
// x_floor = time per frame / the floor, the weights read once at the single-core read
// bandwidth measured over a buffer of their size in the same run; best_us and best_x_floor
// the same for the fastest block of 20 frames (the floor is a best case too); x_mean_floor
// = time per frame / the weights read at the mean bandwidth of the same reads (on a shared
// machine other processes' use of the cache and memory slows the frames and the reads
// alike).

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/dfn/dfn_settings.hpp"
#include "bench/model_file.hpp"
#include "morvex/custom_layers/dfn/deep_filter_net.hpp"
#include "qormodel/model.hpp"

namespace {

std::string python() { return QOR_BENCH_PYTHON; }

std::string source(const std::string& rel) { return std::string(QOR_BENCH_SOURCE_DIR) + "/" + rel; }

// ---------------------------------------------------------------- multiply-adds

std::uint64_t block_macs(std::uint64_t in, std::uint64_t out, std::uint64_t kt, std::uint64_t kf,
                         std::uint64_t bins_out, bool separable) {
  const std::uint64_t g = separable ? std::gcd(in, out) : 1;
  std::uint64_t macs = out * (in / g) * kt * kf * bins_out;
  if (g > 1 && !(kt == 1 && kf == 1)) macs += out * out * bins_out;
  return macs;
}

std::uint64_t gru_macs(std::uint64_t in, std::uint64_t h, std::uint64_t layers) {
  return 3 * h * (in + h) + (layers - 1) * 3 * h * 2 * h;
}

std::uint64_t network_macs(const qormodel::DeepFilterNetConfig& c, std::uint64_t bins) {
  const std::uint64_t C = c.conv_channels, E = c.erb_bands, Fd = c.df_bins, H = c.hidden_size;
  const std::uint64_t G = c.linear_groups, O = c.filter_order;
  const std::uint64_t kti = c.input_kernel[0], kfi = c.input_kernel[1];
  const std::uint64_t kt = c.conv_kernel[0], kf = c.conv_kernel[1];
  const bool s = c.separable;
  const std::uint64_t E1 = (E + 1) / 2, E2 = (E1 + 1) / 2, F1 = (Fd + 1) / 2, S = C * E / 4;
  std::uint64_t m = kti * bins * E;  // ERB features
  m += block_macs(1, C, kti, kfi, E, s) + block_macs(C, C, kt, kf, E1, s) +
       block_macs(C, C, kt, kf, E2, s) + block_macs(C, C, kt, kf, E2, s);
  m += block_macs(2, C, kti, kfi, Fd, s) + block_macs(C, C, kt, kf, F1, s);
  m += (C * Fd / 2) * S / G;                                     // embedding_linear
  m += 2 * S * H / G + gru_macs(H, H, c.encoder_gru_layers);     // embedding GRU
  m += H * H / G + gru_macs(H, H, c.erb_gru_layers) + H * S / G;  // ERB decoder GRU
  m += block_macs(C, C, 1, 1, E2, s) * 2 + block_macs(C, C, 1, 1, E1, s) +
       block_macs(C, C, 1, 1, E, s);                             // skips
  m += block_macs(C, C, kt, kf, E2, s);                          // deep_conv
  m += (s ? C * kt * kf * E2 + 2 * C * C * E2 : 2 * C * C * kt * kf * E2);  // upsample_2
  m += (s ? C * kt * kf * E1 + 2 * C * C * E1 : 2 * C * C * kt * kf * E1);  // upsample_1
  m += block_macs(C, 1, kt, kf, E, s);                           // output_conv
  m += H * H / G + gru_macs(H, H, c.df_gru_layers);              // DF decoder GRU
  m += block_macs(C, 2 * O, 1, 1, Fd, s) + H * 2 * O * Fd / G;   // skip_conv, output_linear
  m += 4 * Fd * O + E * bins;                                    // deep filter, gains
  return m;
}

// ---------------------------------------------------------------- peak

// Ten independent FMA chains of eight lanes, each its own register (an array indexed in a
// loop may be kept in memory, which measures the store-to-load latency instead): the
// core's two FMA ports stay busy.
float fma_chains(long iterations) {
  const __m256 mul = _mm256_set1_ps(0.99999f), add = _mm256_set1_ps(1e-7f);
  __m256 a0 = _mm256_set1_ps(1.000f), a1 = _mm256_set1_ps(1.001f), a2 = _mm256_set1_ps(1.002f),
         a3 = _mm256_set1_ps(1.003f), a4 = _mm256_set1_ps(1.004f), a5 = _mm256_set1_ps(1.005f),
         a6 = _mm256_set1_ps(1.006f), a7 = _mm256_set1_ps(1.007f), a8 = _mm256_set1_ps(1.008f),
         a9 = _mm256_set1_ps(1.009f);
  for (long it = 0; it < iterations; ++it) {
    a0 = _mm256_fmadd_ps(a0, mul, add);
    a1 = _mm256_fmadd_ps(a1, mul, add);
    a2 = _mm256_fmadd_ps(a2, mul, add);
    a3 = _mm256_fmadd_ps(a3, mul, add);
    a4 = _mm256_fmadd_ps(a4, mul, add);
    a5 = _mm256_fmadd_ps(a5, mul, add);
    a6 = _mm256_fmadd_ps(a6, mul, add);
    a7 = _mm256_fmadd_ps(a7, mul, add);
    a8 = _mm256_fmadd_ps(a8, mul, add);
    a9 = _mm256_fmadd_ps(a9, mul, add);
  }
  __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)),
                             _mm256_add_ps(_mm256_add_ps(a4, a5), _mm256_add_ps(a6, a7)));
  sum = _mm256_add_ps(sum, _mm256_add_ps(a8, a9));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, sum);
  return lanes[0];
}

double measure_peak_flops() {
  double best = 0;
  const long iterations = 20'000'000;
  for (int rep = 0; rep < 5; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(fma_chains(iterations));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, double(iterations) * 10 * 8 * 2 / s);
  }
  return best;
}

// ---------------------------------------------------------------- read bandwidth

// Sum of a buffer in eight independent vector chains: the loads, not the adds, set the pace.
float read_all(const float* p, std::size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
  for (std::size_t i = 0; i + 64 <= n; i += 64) {
    s0 = _mm256_add_ps(s0, _mm256_load_ps(p + i));
    s1 = _mm256_add_ps(s1, _mm256_load_ps(p + i + 8));
    s2 = _mm256_add_ps(s2, _mm256_load_ps(p + i + 16));
    s3 = _mm256_add_ps(s3, _mm256_load_ps(p + i + 24));
    s4 = _mm256_add_ps(s4, _mm256_load_ps(p + i + 32));
    s5 = _mm256_add_ps(s5, _mm256_load_ps(p + i + 40));
    s6 = _mm256_add_ps(s6, _mm256_load_ps(p + i + 48));
    s7 = _mm256_add_ps(s7, _mm256_load_ps(p + i + 56));
  }
  __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)),
                             _mm256_add_ps(_mm256_add_ps(s4, s5), _mm256_add_ps(s6, s7)));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, sum);
  return lanes[0];
}

// Bytes per second one core reads from a buffer of `bytes` (the weights' size), warm: the
// same buffer read again and again, as the network reads its weights frame after frame.
struct Bandwidth {
  double best = 0, mean = 0;  // bytes per second
};

Bandwidth measure_read_bandwidth(std::size_t bytes) {
  const std::size_t n = (bytes / sizeof(float) + 63) / 64 * 64;
  float* buf = static_cast<float*>(std::aligned_alloc(64, n * sizeof(float)));
  for (std::size_t i = 0; i < n; ++i) buf[i] = 1e-3f * float(i % 97);
  Bandwidth b;
  double total = 0;
  int timed = 0;
  for (int rep = 0; rep < 200; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(read_all(buf, n));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rep < 3) continue;
    b.best = std::max(b.best, double(n * sizeof(float)) / s);
    total += s;
    ++timed;
  }
  b.mean = double(n * sizeof(float)) * timed / total;
  std::free(buf);
  return b;
}

// ---------------------------------------------------------------- set-up

struct Setup {
  bench::AlignedFile file;
  std::optional<qormodel::Model> model;
  std::optional<dfn::DeepFilterNet> net;
  // The network's recurrent states live in this memory's bump region: one memory for
  // every run of the benchmark function.
  std::optional<morvex::ArenaMemory> memory;
  std::uint64_t macs = 0;
  std::uint64_t weight_bytes = 0;
  double torch_ms = 0;
  double peak = 0;
  double bandwidth = 0;       // bytes per second, the best read
  double mean_bandwidth = 0;  // the mean of the same reads
  std::string model_path;
};

Setup& setup() {
  static Setup s;
  return s;
}

bool prepare() {
  Setup& s = setup();
  s.model_path = "dfn_bench.qormodel";
  const std::string make = python() + " " + source("testing/qormodel_writer/make_model.py") + " " +
                           s.model_path + " dfn" + bench::quoted_dfn_settings();
  if (std::system(make.c_str()) != 0 || !bench::read_aligned(s.model_path, s.file)) {
    std::fprintf(stderr, "could not make the benchmark model\n");
    return false;
  }
  auto model = qormodel::Model::from_slice(s.file.data, s.file.size);
  if (!model.ok()) {
    std::fprintf(stderr, "the benchmark model does not decode\n");
    return false;
  }
  s.model.emplace(std::move(model).value());
  const auto* rec = s.model->network().dfn();
  auto net = dfn::DeepFilterNet::create(rec->config, rec->params);
  if (!net.ok()) {
    std::fprintf(stderr, "the benchmark network is refused: %s\n", net.error().message.c_str());
    return false;
  }
  s.net.emplace(std::move(net).value());
  s.memory.emplace(morvex::RegionSizes{1 << 16, 1 << 23, 1 << 23});
  s.macs = network_macs(rec->config, s.net->bins());
  s.peak = measure_peak_flops();
  qormodel::for_each_tensor(rec->params, [&](std::string_view, const morvex::Tensor& t) {
    s.weight_bytes += t.numel() * sizeof(float);
  });
  const Bandwidth bw = measure_read_bandwidth(s.weight_bytes);
  s.bandwidth = bw.best;
  s.mean_bandwidth = bw.mean;
  const std::string out = "dfn_bench_torch.txt";
  const std::string timing = "OMP_NUM_THREADS=1 " + python() + " " + source("testing/reference/dfn_ref.py") +
                             " time " + s.model_path + " 100 " + out + " -- dfn" +
                             bench::quoted_dfn_settings();
  if (std::system(timing.c_str()) == 0) {
    std::ifstream f(out);
    f >> s.torch_ms;
  }
  std::printf("multiply-adds per frame: %llu; single-core FMA peak %.1f GFLOP/s; PyTorch %.3f ms/frame\n",
              static_cast<unsigned long long>(s.macs), s.peak * 1e-9, s.torch_ms);
  std::printf("weights %.2f MB; single-core read bandwidth over them %.1f GB/s (mean %.1f); "
              "floor %.1f us/frame (mean %.1f)\n",
              double(s.weight_bytes) * 1e-6, s.bandwidth * 1e-9, s.mean_bandwidth * 1e-9,
              1e6 * double(s.weight_bytes) / s.bandwidth,
              1e6 * double(s.weight_bytes) / s.mean_bandwidth);
  return true;
}

void BM_DeepFilterNetForward(benchmark::State& state) {
  Setup& s = setup();
  dfn::DeepFilterNet& net = *s.net;
  const std::uint64_t F = net.bins(), O = net.window_frames();
  std::vector<float> window(2 * F * O);
  std::mt19937 rng(1);
  std::normal_distribution<float> n(0.0f, 10.0f);
  for (auto& v : window) v = n(rng);
  morvex::ArenaContext& context = s.memory->context();
  for (int i = 0; i < 10; ++i)
    net.forward(context, morvex::TensorMut::from_slice(window.data(), window.size(), {1, 2, F, O}));
  // Besides the mean, the best block of 20 frames: on a shared machine other processes'
  // use of the cache and memory only ever slows a block down.
  constexpr int BLOCK = 20;
  double best_block = 1e30;
  int in_block = 0;
  auto block_start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto out = net.forward(context,
                           morvex::TensorMut::from_slice(window.data(), window.size(), {1, 2, F, O}));
    benchmark::DoNotOptimize(out.spectrum.data());
    if (++in_block == BLOCK) {
      const auto now = std::chrono::steady_clock::now();
      best_block = std::min(best_block, std::chrono::duration<double>(now - block_start).count());
      block_start = now;
      in_block = 0;
    }
  }
  const double macs = double(s.macs);
  state.counters["macs"] = macs;
  state.counters["GMAC/s"] = benchmark::Counter(macs * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  if (s.peak > 0)
    state.counters["of_peak"] =
        benchmark::Counter(2 * macs / s.peak, benchmark::Counter::kIsIterationInvariantRate);
  // Seconds per frame over the 10 ms hop; and PyTorch's time over ours.
  state.counters["rtf"] = benchmark::Counter(0.010, benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
  // Time per frame over the floor: the weights read once at the measured read bandwidth.
  if (s.bandwidth > 0)
    state.counters["x_floor"] = benchmark::Counter(
        double(s.weight_bytes) / s.bandwidth,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  if (s.mean_bandwidth > 0)
    state.counters["x_mean_floor"] = benchmark::Counter(
        double(s.weight_bytes) / s.mean_bandwidth,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  if (best_block < 1e30) {
    const double best = best_block / BLOCK;
    state.counters["best_us"] = best * 1e6;
    if (s.bandwidth > 0)
      state.counters["best_x_floor"] = best / (double(s.weight_bytes) / s.bandwidth);
  }
  if (s.torch_ms > 0)
    state.counters["vs_torch"] =
        benchmark::Counter(s.torch_ms * 1e-3, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DeepFilterNetForward)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!prepare()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
