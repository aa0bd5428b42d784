#pragma once
// Runs a target-speaker DeepFilterNet: the enhancement runner's rolling window, with the
// network's embedding conditioned on a stored speaker embedding (the voiceprint).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "model-interface/model_interface.hpp"
#include "model-runner/model_storage.hpp"
#include "morvex/tensor/tensor.hpp"
#include "qor-common/result.hpp"
#include "qormodel/model.hpp"

namespace model_runner {

class TseEnhancementRunner final : public model_interface::TseEnhancementModelInterface {
 public:
  // For metadata TseEnhancement with network Dfn; refused otherwise, and for the reasons
  // EnhancementRunner::create refuses a DeepFilterNet. Starts without a voiceprint.
  // `model` must outlive the runner. Allocates; not for the audio path.
  static qor_common::Result<std::unique_ptr<TseEnhancementRunner>> create(
      const qormodel::Model& model);

  std::string_view id() const override { return model_->id(); }
  const qormodel::ModelMetadata& metadata() const override { return model_->metadata(); }

  // Without a stored voiceprint the embedding is not conditioned.
  // audio path: allocates nothing, takes no lock
  std::optional<float> process(model_interface::SpectrumValue* frame, std::uint64_t count) override;
  // Zeroes the window and the recurrent state; the voiceprint stays.
  // audio path: allocates nothing, takes no lock
  void reset() override;

  qor_common::Result<void, model_interface::VoiceprintError> set_voiceprint(
      const model_interface::Voiceprint& voiceprint) override;
  std::optional<std::span<const float>> voiceprint() const override;

  std::uint64_t bins() const { return bins_; }
  std::uint64_t frames() const { return frames_; }
  const ModelStorage& storage() const { return storage_; }

 private:
  TseEnhancementRunner(const qormodel::Model& model, ModelStorage storage, std::uint64_t bins,
                       std::uint64_t frames)
      : model_(&model), storage_(std::move(storage)), bins_(bins), frames_(frames) {}

  morvex::TensorMut voiceprint_;  // owned [1, embedding size], absent until set
  const qormodel::Model* model_;
  ModelStorage storage_;
  std::uint64_t bins_;
  std::uint64_t frames_;
};

}  // namespace model_runner
