#pragma once
// Runs a voice-activity model: once per hop the newest spectrum frame goes into a rolling
// window and the detector network gives the speech probability of the frame it judges.

#include <cstdint>
#include <memory>
#include <string_view>

#include "model-interface/model_interface.hpp"
#include "model-runner/model_storage.hpp"
#include "qor-common/result.hpp"
#include "qormodel/model.hpp"

namespace model_runner {

class VadRunner final : public model_interface::VadModelInterface {
 public:
  // For metadata Vad with network DfnVad; refused otherwise, when the network cannot be
  // built, when the metadata's bins are not the network's, and when the memory plan is
  // too small for the network. `model` must outlive the runner. Allocates; not for the
  // audio path.
  static qor_common::Result<std::unique_ptr<VadRunner>> create(const qormodel::Model& model);

  std::string_view id() const override { return model_->id(); }
  const qormodel::ModelMetadata& metadata() const override { return model_->metadata(); }

  // audio path: allocates nothing, takes no lock
  float process(const model_interface::SpectrumValue* frame, std::uint64_t count) override;
  // audio path: allocates nothing, takes no lock
  void reset() override;

  std::uint64_t bins() const { return bins_; }
  std::uint64_t frames() const { return frames_; }
  const ModelStorage& storage() const { return storage_; }

 private:
  VadRunner(const qormodel::Model& model, ModelStorage storage, std::uint64_t bins,
            std::uint64_t frames)
      : model_(&model), storage_(std::move(storage)), bins_(bins), frames_(frames) {}

  const qormodel::Model* model_;
  ModelStorage storage_;
  std::uint64_t bins_;
  std::uint64_t frames_;
};

}  // namespace model_runner
