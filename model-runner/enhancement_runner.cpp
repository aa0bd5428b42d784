/*
 * Builds the network named in a model record along with its window and arenas, then runs it one
 * spectrum frame per call. The network kind decides the storage and how many frames the window
 * holds. Each call shifts the caller's frame into that window, and the network's result goes back
 * over the same buffer. Window and recurrent state carry over between calls, so frames must arrive
 * in order and a new stream needs a reset first.
 */
#include "model-runner/enhancement_runner.hpp"

#include "model-runner/dfn_frame.hpp"
#include "model-runner/fast_enhancer_frame.hpp"
#include "model-runner/rolling_window.hpp"
#include "model-runner/runner_support.hpp"

namespace model_runner {

using Kind = qormodel::ModelMetadata::Kind;
using NetworkKind = qormodel::ModelNetwork::Kind;

qor_common::Result<std::unique_ptr<EnhancementRunner>> EnhancementRunner::create(
    const qormodel::Model& model) {
  const Kind kind = model.metadata().kind();
  // Metadata kind and network kind are checked separately: Bypass metadata may come with a Dfn or
  // FastEnhancer network, which then really runs.
  if (kind != Kind::Enhancement && kind != Kind::Bypass) {
    return qor_common::fail("EnhancementRunner: metadata kind {} is not an enhancement model",
                            static_cast<std::uint32_t>(kind));
  }
  // The frame size comes from the metadata, not the network, so the storage helpers below receive
  // it to compare with what the network was built for.
  auto checked_bins = checked_metadata_bins(model.metadata(), "EnhancementRunner");
  if (!checked_bins.ok()) return qor_common::unexpected(checked_bins.error());
  const std::uint64_t bins = checked_bins.value();
  const MemoryPlan plan = model.memory_plan();

  switch (model.network().kind()) {
    case NetworkKind::Bypass: {
      // Asks for 0 window floats and 0 frames, because process returns before it uses the window.
      auto storage = ModelStorage::for_arch(plan, 0, RunnerNetwork::bypass());
      if (!storage.ok()) return qor_common::unexpected(storage.error());
      return std::unique_ptr<EnhancementRunner>(
          new EnhancementRunner(model, std::move(storage.value()), bins, 0));
    }
    case NetworkKind::Dfn: {
      const auto& record = *model.network().dfn();
      auto storage = dfn_storage(model, record, bins, false, "EnhancementRunner");
      if (!storage.ok()) return qor_common::unexpected(storage.error());
      // The filter order doubles as the window length in frames: order 5 keeps the newest 5
      // frames.
      return std::unique_ptr<EnhancementRunner>(new EnhancementRunner(
          model, std::move(storage.value()), bins, record.config.filter_order));
    }
    case NetworkKind::FastEnhancer: {
      const auto& record = *model.network().fast_enhancer();
      auto storage = fast_enhancer_storage(model, record, bins, "EnhancementRunner");
      if (!storage.ok()) return qor_common::unexpected(storage.error());
      return std::unique_ptr<EnhancementRunner>(new EnhancementRunner(
          model, std::move(storage.value()), bins, record.config.filter_order));
    }
    default:
      return qor_common::fail("EnhancementRunner: network variant {} is not an enhancement network",
                              static_cast<std::uint32_t>(model.network().kind()));
  }
}

std::optional<float> EnhancementRunner::process(model_interface::SpectrumValue* frame,
                                                std::uint64_t count) {
  RunnerNetwork& network = storage_.network();
  // Has to come before the shift, since a bypass runner has 0 frames and no history to move.
  if (network.tag() == RunnerNetwork::Bypass) return std::nullopt;
  shift_in_frame(storage_.window(), bins_, frames_, frame, count);
  if (auto* dfn = network.get<dfn::DeepFilterNet>(RunnerNetwork::Dfn)) {
    // The returned value is the speech probability, present only when the model has a VAD head.
    return run_dfn_window(*dfn, storage_, bins_, frames_, morvex::TensorMut(), frame, count);
  }
  if (auto* fe = network.get<fast_enhancer::FastEnhancer>(RunnerNetwork::FastEnhancer)) {
    run_fast_enhancer_window(*fe, storage_, bins_, frames_, frame, count);
    return std::nullopt;
  }
  QOR_FATAL(
      "internal error: entered unreachable code: EnhancementRunner new was created with either a "
      "Dfn or FastEnhancer model");
}

void EnhancementRunner::reset() {
  // Done before the tag is looked at, so a bypass runner's window is cleared too.
  storage_.zero_window();
  RunnerNetwork& network = storage_.network();
  switch (network.tag()) {
    case RunnerNetwork::Bypass:
      return;
    case RunnerNetwork::Dfn:
      if (auto* dfn = network.get<dfn::DeepFilterNet>(RunnerNetwork::Dfn)) {
        dfn->reset();
        return;
      }
      // Reached only when the tag and the stored network disagree, which ends in the fatal error
      // below.
      break;
    case RunnerNetwork::FastEnhancer:
      if (auto* fe = network.get<fast_enhancer::FastEnhancer>(RunnerNetwork::FastEnhancer)) {
        fe->reset();
        return;
      }
      break;
    default:
      break;
  }
  QOR_FATAL(
      "internal error: entered unreachable code: EnhancementRunner new was created with valid "
      "enhancement model");
}

}  // namespace model_runner
