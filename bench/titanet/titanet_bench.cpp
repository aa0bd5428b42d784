// One enrollment (a whole block of the metadata's window) through the enrollment runner
// and the full-size speaker encoder, against the PyTorch reference on one thread and
// against this core's FMA peak, in one run.
//
// Model: the writer's full-size TitaNet, 16 kHz, FFT 512 (257 bins, 16 ms hop), an
// enrollment block of 200 frames (3.2 s).
//
// Counters: macs = multiply-adds of one enrollment (filterbank, every convolution,
// squeeze-excitation and embedding products); vs_torch = PyTorch time / our time;
// of_peak = share of the single-core FMA peak (2 FLOP per multiply-add); rtf = time per
// enrollment / the 3.2 s of audio it covers.

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/model_file.hpp"
#include "model-runner/enrollment_runner.hpp"
#include "morvex/custom_layers/titanet/titanet.hpp"
#include "qormodel/model.hpp"

namespace {

// The writer's metadata string repeats this value as block_frames=200, so the two must change
// together. The MAC count, the PyTorch timing and the rtf counter all take it from here.
constexpr std::uint64_t kFrames = 200;
constexpr double kHopSeconds = 256.0 / 16000.0;
// Given to both the model writer and the PyTorch reference, so both work from the same settings.
// The single quotes keep the shell from interpreting the parentheses.
const char* const kSettings = "titanet seed=1 'memory_plan=(0,67108864,67108864)'";
const char* const kMetadata =
    " --metadata enrollment --meta block_frames=200"
    " --meta \"stft_config={'sample_rate':16000,'fft_size':512}\"";

std::string python() {
  return QOR_BENCH_PYTHON;
}
std::string source(const std::string& rel) {
  return std::string(QOR_BENCH_SOURCE_DIR) + "/" + rel;
}

// Sums the products from the layer sizes alone, without running the network. Each repeat counts a
// per-channel convolution and then a pointwise one, and only the first repeat sees in_channels:
// with 4 in, 8 out, kernel 3 and two repeats, that is (12 + 32)t + (24 + 64)t = 132t.
std::uint64_t enrollment_macs(std::uint64_t bins, std::uint64_t t) {
  std::uint64_t m = titanet::MEL_BANDS * bins * t;
  for (const auto& b : titanet::BLOCK_TABLE) {
    for (std::uint64_t i = 0; i < b.repeat; ++i) {
      const std::uint64_t cs = i == 0 ? b.in_channels : b.channels;
      m += cs * b.kernel * t + cs * b.channels * t;
    }
    // No factor t: these two products run once per block of layers, not once per frame. 8 channels
    // with reduction 4 give 2 * 8 * 2 = 32.
    m += 2 * b.channels * (b.channels / b.reduction);
    if (b.residual) m += b.in_channels * b.channels * t;
  }
  m += 3 * titanet::ENCODER_CHANNELS * titanet::ATTENTION_CHANNELS * t;
  m += titanet::ATTENTION_CHANNELS * titanet::ENCODER_CHANNELS * t;
  m += titanet::POOLED_SIZE * titanet::EMBEDDING_SIZE;
  return m;
}

// Twelve independent FMA chains of eight lanes cover the latency of both FMA ports; the
// inner loop is unrolled so that the chains stay in registers.
constexpr int kChains = 12;
// Each lane moves towards 1e-7 / 1e-5 = 0.01, so the values stay finite and normal however long
// the loop runs. Summing all chains into the result keeps the compiler from dropping any of them.
[[gnu::noinline]] float fma_chains(long iterations) {
  __m256 acc[kChains];
  for (int i = 0; i < kChains; ++i) acc[i] = _mm256_set1_ps(1.0f + 0.001f * float(i));
  const __m256 mul = _mm256_set1_ps(0.99999f), add = _mm256_set1_ps(1e-7f);
  for (long it = 0; it < iterations; ++it) {
#pragma GCC unroll 16
    for (int i = 0; i < kChains; ++i) acc[i] = _mm256_fmadd_ps(acc[i], mul, add);
  }
  __m256 sum = acc[0];
  for (int i = 1; i < kChains; ++i) sum = _mm256_add_ps(sum, acc[i]);
  return _mm256_cvtss_f32(sum);
}

double peak_flops() {
  double best = 0;
  constexpr long kIterations = 20'000'000;
  for (int rep = 0; rep < 5; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(fma_chains(kIterations));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // One iteration is 12 * 8 * 2 = 192 FLOP. Interruptions only lengthen a run, so the highest
    // rate is the least disturbed.
    best = std::max(best, double(kIterations) * kChains * 8 * 2 / s);
  }
  return best;
}

// Members are destroyed in reverse order: the runner before the model, and the model before the
// file bytes it was decoded from. A zero in torch_ms or peak means not measured.
struct Setup {
  bench::AlignedFile file;
  std::optional<qormodel::Model> model;
  std::unique_ptr<model_runner::EnrollmentRunner> runner;
  double torch_ms = 0;
  double peak = 0;
};

Setup& setup() {
  static Setup s;
  return s;
}

// Must succeed before any benchmark runs, since BM_Enrollment dereferences the runner unchecked. A
// failed PyTorch timing is tolerated and only drops vs_torch.
bool prepare() {
  Setup& s = setup();
  const std::string path = "titanet_bench.qormodel";
  const std::string make = python() + " " + source("testing/qormodel_writer/make_model.py") + " " +
                           path + " " + kSettings + kMetadata;
  // The file is read only if the writer succeeded, so a model left by an earlier run is not picked
  // up.
  if (std::system(make.c_str()) != 0 || !bench::read_aligned(path, s.file)) {
    std::fprintf(stderr, "could not make the benchmark model\n");
    return false;
  }
  auto model = qormodel::Model::from_slice(s.file.data, s.file.size);
  if (!model.ok()) {
    std::fprintf(stderr, "the benchmark model does not decode\n");
    return false;
  }
  // Moved into the static Setup first, so the runner is created from the model that lasts, not
  // from a local that ends with this function.
  s.model.emplace(std::move(model).value());
  auto runner = model_runner::EnrollmentRunner::create(*s.model);
  if (!runner.ok()) {
    std::fprintf(stderr, "the benchmark model is refused: %s\n", runner.error().message.c_str());
    return false;
  }
  s.runner = std::move(runner).value();
  s.peak = peak_flops();
  const std::string out = "titanet_bench_torch.txt";
  const std::string timing = "OMP_NUM_THREADS=1 " + python() + " " +
                             source("testing/reference/titanet_ref.py") + " time " +
                             std::to_string(kFrames) + " 5 " + out + " -- " + kSettings;
  if (std::system(timing.c_str()) == 0) std::ifstream(out) >> s.torch_ms;
  std::printf(
      "multiply-adds per enrollment: %llu; single-core FMA peak %.1f GFLOP/s; "
      "PyTorch %.1f ms per enrollment\n",
      static_cast<unsigned long long>(enrollment_macs(s.runner->bins(), kFrames)), s.peak * 1e-9,
      s.torch_ms);
  return true;
}

void BM_Enrollment(benchmark::State& state) {
  Setup& s = setup();
  const std::uint64_t bins = s.runner->bins();
  std::vector<std::complex<float>> frames(kFrames * bins);
  std::mt19937 rng(1);
  std::normal_distribution<float> n(0.0f, 1.0f);
  for (auto& v : frames) v = {n(rng), n(rng)};
  // An untimed call keeps first-use costs out of the measured loop.
  s.runner->process(frames.data(), frames.size()).release();
  for (auto _ : state) {
    auto v = s.runner->process(frames.data(), frames.size());
    benchmark::DoNotOptimize(v.data());
  }
  const double macs = double(enrollment_macs(bins, kFrames));
  state.counters["macs"] = macs;
  state.counters["GMAC/s"] =
      benchmark::Counter(macs * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  if (s.peak > 0)
    state.counters["of_peak"] =
        benchmark::Counter(2 * macs / s.peak, benchmark::Counter::kIsIterationInvariantRate);
  // The rate is audio seconds per elapsed second, and kInvert turns it over: 3.2 s handled in 32
  // ms gives 100, reported as 0.01.
  state.counters["rtf"] =
      benchmark::Counter(kFrames * kHopSeconds, benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
  if (s.torch_ms > 0)
    state.counters["vs_torch"] =
        benchmark::Counter(s.torch_ms * 1e-3, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Enrollment)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!prepare()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
