/*
 * Runs a DeepFilterNet over a rolling window, conditioned on a speaker embedding when one is
 * stored. create() checks metadata, network and sizes before it builds the storage, so process()
 * and reset() can treat a missing network as an internal error. Each process() call shifts the
 * frame into the window, runs the network on it and hands over the same frame for the output.
 */
#include "model-runner/tse_enhancement_runner.hpp"

#include "model-runner/dfn_frame.hpp"
#include "model-runner/rolling_window.hpp"
#include "model-runner/runner_support.hpp"
#include "model-runner/voiceprint.hpp"

namespace model_runner {

qor_common::Result<std::unique_ptr<TseEnhancementRunner>> TseEnhancementRunner::create(
    const qormodel::Model& model) {
  if (model.metadata().kind() != qormodel::ModelMetadata::Kind::TseEnhancement) {
    return qor_common::fail(
        "TseEnhancementRunner: metadata kind {} is not a target-speaker enhancement model",
        static_cast<std::uint32_t>(model.metadata().kind()));
  }
  const auto* record = model.network().dfn();
  if (record == nullptr) {
    return qor_common::fail("TseEnhancementRunner: network variant {} is not a DeepFilterNet",
                            static_cast<std::uint32_t>(model.network().kind()));
  }
  auto checked_bins = checked_metadata_bins(model.metadata(), "TseEnhancementRunner");
  if (!checked_bins.ok()) return qor_common::unexpected(checked_bins.error());
  const std::uint64_t bins = checked_bins.value();
  auto storage = dfn_storage(model, *record, bins, true, "TseEnhancementRunner");
  if (!storage.ok()) return qor_common::unexpected(storage.error());
  // The constructor is private, so make_unique cannot reach it. The filter order becomes the
  // number of frames in the window.
  return std::unique_ptr<TseEnhancementRunner>(new TseEnhancementRunner(
      model, std::move(storage.value()), bins, record->config.filter_order));
}

std::optional<float> TseEnhancementRunner::process(model_interface::SpectrumValue* frame,
                                                   std::uint64_t count) {
  auto* dfn = storage_.network().get<dfn::DeepFilterNet>(RunnerNetwork::Dfn);
  if (dfn == nullptr) {
    QOR_FATAL(
        "internal error: entered unreachable code: TseEnhancementRunner was created with a Dfn "
        "model");
  }
  // Must come before the run, which reads the window with this frame as its newest.
  shift_in_frame(storage_.window(), bins_, frames_, frame, count);
  // A borrowed view, so voiceprint_ keeps its memory from call to call. An empty tensor stands for
  // no conditioning.
  morvex::TensorMut speaker =
      voiceprint_.has_value() ? voiceprint_.view_mut() : morvex::TensorMut();
  return run_dfn_window(*dfn, storage_, bins_, frames_, std::move(speaker), frame, count);
}

void TseEnhancementRunner::reset() {
  storage_.zero_window();
  auto* dfn = storage_.network().get<dfn::DeepFilterNet>(RunnerNetwork::Dfn);
  if (dfn == nullptr) {
    QOR_FATAL(
        "internal error: entered unreachable code: TseEnhancementRunner new was created with "
        "valid enhancement model");
  }
  dfn->reset();
}

qor_common::Result<void, model_interface::VoiceprintError> TseEnhancementRunner::set_voiceprint(
    const model_interface::Voiceprint& voiceprint) {
  // Returns early on a mismatch, before voiceprint_ is touched, so a refused voiceprint leaves the
  // stored one in use.
  QOR_TRY(check_voiceprint(*model_, voiceprint));
  // An owned copy: the caller may change or free its buffer afterwards.
  voiceprint_ = voiceprint.embedding.copy_into_boxed();
  return {};
}

// The span points into voiceprint_, so it must not be used after a later set_voiceprint or the
// runner's end.
std::optional<std::span<const float>> TseEnhancementRunner::voiceprint() const {
  if (!voiceprint_.has_value()) return std::nullopt;
  return std::span<const float>(voiceprint_.data(), voiceprint_.numel());
}

}  // namespace model_runner
