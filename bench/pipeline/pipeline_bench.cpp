// The smooth mixer's per-hop cost with its gate closed for a long time (the gain decays
// towards 0) against open (the gain rests at 1), and one whole enhanced hop with a
// runner that costs nothing. Each benchmark reports
//   closed_vs_open  closed-gate time / open-gate time (target: at most about 1)
//   rtf             time per hop / the hop's duration (the pipeline's own share)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "bench/bench_timing.hpp"
#include "qor-processor/model_pipeline.hpp"
#include "qor-processor/smooth_mixer.hpp"

namespace {

using bench::seconds_per_call;

qormodel::DynamicOaConfig settings() {
  qormodel::DynamicOaConfig c;
  c.smoothing_time = {1, 0};  // a one-second ramp: the gain moves at every sample
  c.vad_threshold_low_clip = 0.2f;
  c.vad_threshold_max = 0.8f;
  c.max_dry_wet = 0.8f;
  c.routing_vad_threshold = 0.65f;
  return c;
}

void BM_MixerClosedVsOpen(benchmark::State& state) {
  constexpr std::size_t kHop = 480;
  std::vector<float> wet(kHop, 0.25f), dry(kHop, 0.5f);
  auto time_gate = [&](float p) {
    qor::SmoothMixer m(settings(), {}, 48000, kHop);
    m.set_level(1.0f);
    for (int i = 0; i < 2000; ++i) m.mix(wet, dry, p);  // far into the decay or the rise
    return seconds_per_call([&] {
      m.mix(wet, dry, p);
      benchmark::DoNotOptimize(wet.data());
    });
  };
  double closed = 0, open = 0;
  for (auto _ : state) {
    open = time_gate(0.95f);
    closed = time_gate(0.05f);
  }
  state.counters["closed_vs_open"] = closed / open;
  state.counters["open_ns"] = open * 1e9;
}
BENCHMARK(BM_MixerClosedVsOpen)->Iterations(1)->Unit(benchmark::kMillisecond);

class NullRunner : public model_interface::EnhancementModelInterface {
 public:
  std::string_view id() const override { return "null"; }
  const qormodel::ModelMetadata& metadata() const override { return metadata_; }
  std::optional<float> process(model_interface::SpectrumValue*, std::uint64_t) override {
    return 0.9f;
  }
  void reset() override {}

 private:
  qormodel::ModelMetadata metadata_;
};

void BM_EnhancedHop(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  qormodel::ModelMetadata::Enhancement e;
  e.stft = {};
  e.stft.sample_rate = 48000;
  e.stft.fft_size = 960;
  e.stft.window_size = 960;
  e.stft.hop_size = 480;
  e.latency = 2;
  e.dynamic_oa = settings();
  auto made = qor::ModelPipeline::new_inner(qormodel::ModelMetadata(e), false, 0);
  if (!made.ok()) {
    state.SkipWithError(made.error().message.c_str());
    return;
  }
  qor::ModelPipeline p = std::move(made).value();
  p.initialize(rate, 0);
  NullRunner runner;
  std::vector<float> hop(p.host_hop_size(), 0.1f);
  qor::CallStats stats;
  const qor::MixInputs inputs{true, 1e-4f, 1.0f, 1.0f};
  double t = 0;
  for (auto _ : state) {
    t = seconds_per_call([&] { p.enhance(runner, hop, inputs, stats); });
  }
  state.counters["rtf"] = t / (double(p.host_hop_size()) / rate);
  state.counters["hop_us"] = t * 1e6;
}
BENCHMARK(BM_EnhancedHop)->Arg(16000)->Arg(44100)->Arg(48000)->Arg(96000)->Iterations(1)->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
