// Time per frame of the FastEnhancer at a realistic size, against the PyTorch reference on
// one thread in the same run, and as a share of the hop it has to keep up with.
//
// Configuration (the writer's description below): 16 kHz, FFT 512 (257 bins), hop 256
// (16 ms); 32 channels, input kernel 8 with frequency stride 4 (64 bins inside), four
// encoder stages of kernel 3 of which two look one frame ahead, four decoder layers;
// three RNNFormer blocks of 48 channels over 24 frequencies with a feed-forward of 48;
// three filter taps; SiLU.
//
// Counters: vs_torch = PyTorch time / our time; rtf = time per frame / 16 ms hop.
// BM_FastEnhancerForward is the network alone; BM_EnhancementRunnerProcess the runner's
// whole call (window shift, network, write-back).

#include <benchmark/benchmark.h>

#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/model_file.hpp"
#include "model-runner/enhancement_runner.hpp"
#include "morvex/custom_layers/fast_enhancer/fast_enhancer.hpp"
#include "qormodel/model.hpp"

namespace {

const char* const kSettings =
    "seed=1 fft_size=512 conv_channels=32 input_kernel_freq=8 freq_stride=4 "
    "decoder_kernel_freq=3 decoder_layers=4 encoder_kernel_freq=3 lookahead=1 encoder_stages=4 "
    "lookahead_stages=2 filter_order=3 rnnformer_blocks=3 rnnformer_channels=48 "
    "rnnformer_freqs=24 ffn_hidden=48 activation=4 --metadata enhancement "
    "--meta stft_config={'sample_rate':16000,'fft_size':512,'window_size':512,'window_type':0,"
    "'window_symmetry':0,'hop_size':256}";
constexpr double kHopSeconds = 256.0 / 16000.0;

std::string source(const std::string& rel) {
  return std::string(QOR_BENCH_SOURCE_DIR) + "/" + rel;
}

struct Setup {
  bench::AlignedFile file;
  std::optional<qormodel::Model> model;
  std::optional<fast_enhancer::FastEnhancer> net;
  std::optional<morvex::ArenaMemory> memory;  // holds the network's GRU states
  std::unique_ptr<model_runner::EnhancementRunner> runner;
  double torch_ms = 0;
};

Setup& setup() {
  static Setup s;
  return s;
}

// The reference writes the model it times; the benchmark reads that very file.
bool prepare() {
  Setup& s = setup();
  std::string words;
  for (const char* p = kSettings; *p;) {
    const char* end = std::strchr(p, ' ');
    const std::string w = end ? std::string(p, end) : std::string(p);
    words += " \"" + w + "\"";
    p = end ? end + 1 : p + w.size();
  }
  const std::string dir = ".";
  const std::string timing = std::string("OMP_NUM_THREADS=1 ") + QOR_BENCH_PYTHON + " " +
                             source("testing/reference/fast_enhancer_ref.py") + " time " + dir +
                             " 200 -- fast_enhancer" + words;
  if (std::system(timing.c_str()) != 0 || !bench::read_aligned(dir + "/model.qormodel", s.file)) {
    std::fprintf(stderr, "could not make or time the benchmark model\n");
    return false;
  }
  std::ifstream(dir + "/torch_ms.txt") >> s.torch_ms;
  auto model = qormodel::Model::from_slice(s.file.data, s.file.size);
  if (!model.ok()) {
    std::fprintf(stderr, "the benchmark model does not decode\n");
    return false;
  }
  s.model.emplace(std::move(model).value());
  const auto* rec = s.model->network().fast_enhancer();
  auto net = fast_enhancer::FastEnhancer::create(rec->config, rec->params);
  auto runner = model_runner::EnhancementRunner::create(*s.model);
  if (!net.ok() || !runner.ok()) {
    std::fprintf(stderr, "the benchmark network is refused: %s\n",
                 (net.ok() ? runner.error() : net.error()).message.c_str());
    return false;
  }
  s.net.emplace(std::move(net).value());
  s.runner = std::move(runner.value());
  s.memory.emplace(morvex::RegionSizes{1 << 16, 1 << 22, 1 << 22});
  std::printf("PyTorch %.4f ms/frame on one thread\n", s.torch_ms);
  return true;
}

void counters(benchmark::State& state) {
  state.counters["rtf"] = benchmark::Counter(
      kHopSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  if (setup().torch_ms > 0)
    state.counters["vs_torch"] =
        benchmark::Counter(setup().torch_ms * 1e-3, benchmark::Counter::kIsIterationInvariantRate);
}

std::vector<float> random_values(std::size_t n) {
  std::vector<float> v(n);
  std::mt19937 rng(1);
  std::normal_distribution<float> d(0.0f, 1.0f);
  for (auto& x : v) x = d(rng);
  return v;
}

void BM_FastEnhancerForward(benchmark::State& state) {
  Setup& s = setup();
  fast_enhancer::FastEnhancer& net = *s.net;
  const std::uint64_t F = net.bins(), Q = net.window_frames();
  const std::vector<float> window = random_values(2 * F * Q);
  const morvex::Tensor view =
      morvex::Tensor::from_slice(window.data(), window.size(), {1, 2, F, Q});
  morvex::ArenaContext& context = s.memory->context();
  for (int i = 0; i < 10; ++i) net.forward(context, view).release();
  for (auto _ : state) {
    morvex::TensorMut out = net.forward(context, view);
    benchmark::DoNotOptimize(out.data());
  }
  counters(state);
}
BENCHMARK(BM_FastEnhancerForward)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_EnhancementRunnerProcess(benchmark::State& state) {
  model_runner::EnhancementRunner& runner = *setup().runner;
  const std::vector<float> values = random_values(2 * runner.bins());
  std::vector<std::complex<float>> input(runner.bins()), frame(runner.bins());
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = {values[2 * i], values[2 * i + 1]};
  for (auto _ : state) {
    frame = input;
    benchmark::DoNotOptimize(runner.process(frame.data(), frame.size()));
  }
  counters(state);
}
BENCHMARK(BM_EnhancementRunnerProcess)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!prepare()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
