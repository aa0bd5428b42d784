/*
 * Turns complex spectrum frames into magnitudes, runs a U-Net or CRNN over them and joins the
 * leading values of both heads into one output. Creation builds the network twice: the first copy
 * is used up by checking the model's memory plan, the second moves into the storage the runner
 * keeps and is warmed up with the same calls. After that, process fills the storage's window and
 * run_network reads it back from there, taking working memory from the storage's arena. The window
 * is therefore shared state: what one analysis writes stays until a later one overwrites it.
 */
#include "model-runner/analyzer_runner.hpp"

#include <algorithm>
#include <cmath>

#include "model-runner/memory_probe.hpp"
#include "model-runner/runner_support.hpp"
#include "morvex/custom_layers/audio_insight_crnn/audio_insight_crnn.hpp"
#include "morvex/custom_layers/common/checks.hpp"
#include "morvex/custom_layers/observability_unet/observability_unet.hpp"

namespace model_runner {

namespace {

using audio_insight_crnn::AudioInsightCrnn;
using morvex::TensorMut;
using observability_unet::ObservabilityUnet;
using qor_common::fail;
using qor_common::Result;

struct BuiltNetwork {
  RunnerNetwork network;
  // Stays 0 for the CRNN, which also runs over no frames; for the U-Net it is the length process
  // pads short inputs to.
  std::uint64_t min_frames = 0;
};

template <class Record>
Result<void> check_heads(const Record& record) {
  // Wider heads pass, because run_network copies just the leading values; a narrower one would
  // leave it nothing to copy.
  if (record.config.head_1_outputs < ANALYSIS_HEAD_1_VALUES ||
      record.config.head_2_outputs < ANALYSIS_HEAD_2_VALUES) {
    return fail("AnalyzerRunner: heads of {} and {} values, the runner reads {} and {}",
                record.config.head_1_outputs, record.config.head_2_outputs, ANALYSIS_HEAD_1_VALUES,
                ANALYSIS_HEAD_2_VALUES);
  }
  return {};
}

// The model's analysis network, built and checked against the window it will see.
Result<BuiltNetwork> build(const qormodel::ModelNetwork& record, std::uint64_t bins,
                           std::uint64_t frames) {
  if (const auto* unet = record.observability_unet()) {
    QOR_TRY(check_heads(*unet));
    auto net = ObservabilityUnet::create(unet->config, unet->params);
    if (!net.ok()) return qor_common::unexpected(net.error());
    QOR_TRY(net.value().check_input(frames, bins));
    // Read before the return statement below moves the network out of `net`.
    const std::uint64_t min_frames = net.value().min_frames();
    return BuiltNetwork{
        RunnerNetwork::own(RunnerNetwork::ObservabilityUnet,
                           std::make_unique<ObservabilityUnet>(std::move(net).value())),
        min_frames};
  }
  if (const auto* crnn = record.audio_insight_crnn()) {
    QOR_TRY(check_heads(*crnn));
    auto net = AudioInsightCrnn::create(crnn->config, crnn->params);
    if (!net.ok()) return qor_common::unexpected(net.error());
    QOR_TRY(net.value().check_input(frames, bins));
    return BuiltNetwork{
        RunnerNetwork::own(RunnerNetwork::AudioInsightCrnn,
                           std::make_unique<AudioInsightCrnn>(std::move(net).value())),
        0};
  }
  return fail("AnalyzerRunner: network variant {} is not an analysis network",
              static_cast<std::uint32_t>(record.kind()));
}

// build accepts only the two analysis networks, so run_network gets here only if that rule is
// broken; ending the process avoids returning an empty result.
[[noreturn]] void unreachable() {
  QOR_FATAL(
      "internal error: entered unreachable code: AnalyzerRunner was created with an analysis "
      "model");
}

// Runs the network over the first `frames` frames of the window.
model_interface::AnalysisOutput run_network(ModelStorage& storage, std::uint64_t bins,
                                            std::uint64_t frames) {
  // Frames are rows: frame f starts at value f * bins, the layout process writes, so a shorter
  // analysis uses the front of the window.
  TensorMut spectrogram = TensorMut::from_slice(storage.window(), storage.window_len(),
                                                morvex::Dims{1, 1, frames, bins});
  morvex::ArenaContext& context = storage.arena_context();
  TensorMut h1, h2;
  if (auto* unet = storage.network().get<ObservabilityUnet>(RunnerNetwork::ObservabilityUnet)) {
    auto out = unet->forward(context, std::move(spectrogram));
    h1 = std::move(out.head_1);
    h2 = std::move(out.head_2);
  } else if (auto* crnn =
                 storage.network().get<AudioInsightCrnn>(RunnerNetwork::AudioInsightCrnn)) {
    auto out = crnn->forward(context, std::move(spectrogram));
    h1 = std::move(out.head_1);
    h2 = std::move(out.head_2);
  } else {
    unreachable();
  }
  // The copies below read consecutive floats from data(), so each head needs enough values and a
  // layout without strides or permuted dimensions.
  QOR_CHECK(h1.numel() >= ANALYSIS_HEAD_1_VALUES && h2.numel() >= ANALYSIS_HEAD_2_VALUES &&
                h1.is_standard_layout() && h2.is_standard_layout(),
            "analysis heads of {} and {} values", h1.numel(), h2.numel());
  model_interface::AnalysisOutput result;
  std::copy_n(h1.data(), ANALYSIS_HEAD_1_VALUES, result.outputs.begin());
  // Head 1 fills outputs 0 to 2, head 2 follows in outputs 3 to 9.
  std::copy_n(h2.data(), ANALYSIS_HEAD_2_VALUES, result.outputs.begin() + ANALYSIS_HEAD_1_VALUES);
  // The values are in `result` by now, so both tensors can be given up, in the reverse of the
  // order they were assigned.
  h2.release();
  h1.release();
  return result;
}

}  // namespace

Result<std::unique_ptr<AnalyzerRunner>> AnalyzerRunner::create(const qormodel::Model& model) {
  const auto* analysis = model.metadata().get_if<qormodel::ModelMetadata::Analysis>();
  if (analysis == nullptr) {
    return fail("AnalyzerRunner: metadata kind {} is not an analysis model",
                static_cast<std::uint32_t>(model.metadata().kind()));
  }
  auto checked_bins = checked_metadata_bins(model.metadata(), "AnalyzerRunner");
  if (!checked_bins.ok()) return qor_common::unexpected(checked_bins.error());
  const std::uint64_t bins = checked_bins.value();
  const std::uint64_t frames = analysis->window_frames;
  if (frames == 0) return fail("AnalyzerRunner: an analysis window of 0 frames");
  // The checked product includes the size of a float, so once it passes, the plain bins * frames
  // below cannot wrap.
  const auto floats = morvex::checks::mul(bins, frames, sizeof(float));
  if (!floats) {
    return fail("AnalyzerRunner: a window of {} bins x {} frames is too large", bins, frames);
  }
  const std::uint64_t window_floats = bins * frames;

  auto probe_net = build(model.network(), bins, frames);
  if (!probe_net.ok()) return qor_common::unexpected(probe_net.error());
  // Copied out now because the probe network is moved into the memory check further down.
  const std::uint64_t min_frames = probe_net.value().min_frames;
  // The largest analysis and the smallest one the network runs.
  const auto exercise = [&](ModelStorage& storage) {
    storage.zero_window();
    (void)run_network(storage, bins, frames);
    // A CRNN with a window of 23 frames runs over 23 and then 0; a U-Net whose minimum equals its
    // window runs once.
    if (min_frames != frames) (void)run_network(storage, bins, min_frames);
  };
  QOR_TRY(check_memory_plan(model.memory_plan(), window_floats,
                            std::move(probe_net.value().network), exercise));

  // The probe network is gone after the check, so the runner's own one is built from the same
  // record.
  auto net = build(model.network(), bins, frames);
  if (!net.ok()) return qor_common::unexpected(net.error());
  auto storage =
      ModelStorage::for_arch(model.memory_plan(), window_floats, std::move(net.value().network));
  if (!storage.ok()) return qor_common::unexpected(storage.error());
  auto runner = std::unique_ptr<AnalyzerRunner>(
      new AnalyzerRunner(model, std::move(storage.value()), bins, frames, min_frames));
  // Every later analysis repeats the allocations of this one.
  QOR_TRY(warm_up(runner->storage_, exercise));
  // The warm-up has run the network, so recurrent state is cleared before the caller's first
  // analysis.
  runner->reset();
  runner->storage_.zero_window();
  return runner;
}

model_interface::AnalysisOutput AnalyzerRunner::process(
    const model_interface::SpectrumValue* frames, std::uint64_t count) {
  // Integer division drops a partial frame: with 21 bins, 335 values give 15 frames and the last
  // 20 values are not read.
  const std::uint64_t n = count / bins_;
  QOR_CHECK(n <= window_frames_, "{} frames for an analysis window of {}", n, window_frames_);
  float* window = storage_.window();
  for (std::uint64_t i = 0; i < n * bins_; ++i) {
    // Only the magnitude is kept, so 3 + 4i becomes 5 and the phase is lost.
    const float re = frames[i].real(), im = frames[i].imag();
    window[i] = std::sqrt(im * im + re * re);
  }
  // With 3 frames and a minimum of 4, one zero frame is added and the network runs over 4. The
  // fill also overwrites what a longer earlier analysis left in those rows.
  const std::uint64_t used = std::max(n, min_frames_);
  std::fill(window + n * bins_, window + used * bins_, 0.0f);
  return run_network(storage_, bins_, used);
}

void AnalyzerRunner::reset() {
  if (auto* crnn = storage_.network().get<AudioInsightCrnn>(RunnerNetwork::AudioInsightCrnn)) {
    crnn->reset_state();
  }
}

}  // namespace model_runner
