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
// single-core FMA peak (2 FLOP per multiply-add); rtf = time per frame / 10 ms hop.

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

// Ten independent FMA chains of eight lanes: the core's two FMA ports stay busy.
float fma_chains(long iterations) {
  __m256 acc[10];
  for (int i = 0; i < 10; ++i) acc[i] = _mm256_set1_ps(1.0f + 0.001f * float(i));
  const __m256 mul = _mm256_set1_ps(0.99999f), add = _mm256_set1_ps(1e-7f);
  for (long it = 0; it < iterations; ++it)
    for (int i = 0; i < 10; ++i) acc[i] = _mm256_fmadd_ps(acc[i], mul, add);
  __m256 sum = acc[0];
  for (int i = 1; i < 10; ++i) sum = _mm256_add_ps(sum, acc[i]);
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

// ---------------------------------------------------------------- set-up

struct AlignedFile {
  std::vector<std::uint8_t> storage;
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

bool read_aligned(const std::string& path, AlignedFile& out) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return false;
  out.size = static_cast<std::size_t>(f.tellg());
  out.storage.resize(out.size + 64);
  auto addr = reinterpret_cast<std::uintptr_t>(out.storage.data());
  out.data = out.storage.data() + ((64 - addr % 64) % 64);
  f.seekg(0);
  f.read(reinterpret_cast<char*>(out.data), static_cast<std::streamsize>(out.size));
  return bool(f);
}

struct Setup {
  AlignedFile file;
  std::optional<qormodel::Model> model;
  std::optional<dfn::DeepFilterNet> net;
  // The network's recurrent states live in this memory's bump region: one memory for
  // every run of the benchmark function.
  std::optional<morvex::ArenaMemory> memory;
  std::uint64_t macs = 0;
  double torch_ms = 0;
  double peak = 0;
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
  if (std::system(make.c_str()) != 0 || !read_aligned(s.model_path, s.file)) {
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
  for (auto _ : state) {
    auto out = net.forward(context,
                           morvex::TensorMut::from_slice(window.data(), window.size(), {1, 2, F, O}));
    benchmark::DoNotOptimize(out.spectrum.data());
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
