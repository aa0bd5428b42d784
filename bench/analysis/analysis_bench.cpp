// Time of one analysis of the metadata's whole window through the analyzer runner, for
// both analysis networks at realistic sizes, against the PyTorch reference on one thread,
// in one run.
//
// Both models: 16 kHz, FFT 512 (257 bins), hop 256, a window of 312 frames (5 s).
// U-Net: 3 stages of 16, 32 and 64 channels, 128 in the bottleneck, 3x3 kernels.
// CRNN: segments of 100 frames every 50 (6 segments), channels 16, 32 and 64, 3x3
// kernels, pools 64x50, 32x25 and 8x6, two GRU layers of 128.
//
// Counters: vs_torch = PyTorch time / our time; rtf = time per analysis / window duration.

#include <benchmark/benchmark.h>

#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/model_file.hpp"
#include "model-runner/analyzer_runner.hpp"
#include "qormodel/model.hpp"

namespace {

const char* const kMetadata =
    "--metadata analysis --meta stft_config={'sample_rate':16000,'fft_size':512,'hop_size':256} "
    "--meta window_frames=312";
constexpr std::uint64_t kBins = 257;
constexpr std::uint64_t kFrames = 312;
constexpr double kWindowSeconds = kFrames * 256.0 / 16000.0;

struct Network {
  const char* name;
  const char* description;  // the writer's family and settings
};

const Network kNetworks[] = {
    {"unet",
     "observability_unet seed=1 n_fft=512 base_channels=16 kernel=(3,3) num_stages=3 "
     "head_1={'hidden_sizes':(64,None,None)} head_2={'hidden_sizes':(64,None,None)} "
     "memory_plan=(0,134217728,134217728)"},
    {"crnn",
     "audio_insight_crnn seed=1 segment_frames=100 segment_hop=50 channels_1=16 channels_2=32 "
     "channels=64 kernel=(3,3) pool_1=(64,50) pool_2=(32,25) pool_3=(8,6) gru_layers=2 "
     "gru_hidden=128 head_1={'hidden_sizes':(64,None,None)} "
     "memory_plan=(1048576,67108864,67108864)"},
};

std::string source(const std::string& rel) {
  return std::string(QOR_BENCH_SOURCE_DIR) + "/" + rel;
}

// The words of a description, each in double quotes (they hold single quotes).
std::string quoted(const std::string& text) {
  std::string out, word;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      if (!word.empty()) out += " \"" + word + "\"";
      word.clear();
    } else {
      word += text[i];
    }
  }
  return out;
}

struct Loaded {
  bench::AlignedFile file;  // the model file
  std::optional<qormodel::Model> model;
  std::unique_ptr<model_runner::AnalyzerRunner> runner;
  double torch_ms = 0;
};

bool load(const Network& net, Loaded& out) {
  const std::string dir = std::string("analysis_bench_") + net.name;
  const std::string command =
      "mkdir -p " + dir + " && rm -f " + dir + "/frames.npy && OMP_NUM_THREADS=1 " +
      QOR_BENCH_PYTHON + " " + source("testing/reference/analysis_ref.py") + " time " + dir +
      " --frames " + std::to_string(kFrames) + " --bins " + std::to_string(kBins) + " --" +
      quoted(net.description) + " " + quoted(kMetadata);
  if (std::system(command.c_str()) != 0) return false;
  std::ifstream ms(dir + "/ms.txt");
  ms >> out.torch_ms;
  if (!bench::read_aligned(dir + "/model.qormodel", out.file)) return false;
  auto model = qormodel::Model::from_slice(out.file.data, out.file.size);
  if (!model.ok()) return false;
  out.model.emplace(std::move(model).value());
  auto runner = model_runner::AnalyzerRunner::create(*out.model);
  if (!runner.ok()) {
    std::fprintf(stderr, "%s refused: %s\n", net.name, runner.error().message.c_str());
    return false;
  }
  out.runner = std::move(runner).value();
  std::printf("%s: PyTorch %.2f ms per analysis\n", net.name, out.torch_ms);
  return true;
}

void BM_Analysis(benchmark::State& state, Loaded* loaded) {
  std::vector<std::complex<float>> frames(kFrames * kBins);
  std::mt19937 rng(1);
  std::normal_distribution<float> n(0.0f, 1.0f);
  for (auto& v : frames) v = {n(rng), n(rng)};
  for (auto _ : state) {
    auto out = loaded->runner->process(frames.data(), frames.size());
    benchmark::DoNotOptimize(out.outputs.data());
  }
  state.counters["rtf"] = benchmark::Counter(
      kWindowSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  if (loaded->torch_ms > 0) {
    state.counters["vs_torch"] =
        benchmark::Counter(loaded->torch_ms * 1e-3, benchmark::Counter::kIsIterationInvariantRate);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  static Loaded loaded[std::size(kNetworks)];
  for (std::size_t i = 0; i < std::size(kNetworks); ++i) {
    if (!load(kNetworks[i], loaded[i])) {
      std::fprintf(stderr, "could not prepare the %s benchmark\n", kNetworks[i].name);
      return 1;
    }
    benchmark::RegisterBenchmark((std::string("BM_Analysis/") + kNetworks[i].name).c_str(),
                                 BM_Analysis, &loaded[i])
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
