#pragma once
// Runs a speaker-enrollment model: a block of complex spectrum frames of one speaker
// goes through the TitaNet encoder and comes back as that speaker's voiceprint, an owned
// [1, 192] tensor of unit length (the shape a target-speaker runner's set_voiceprint
// takes). Nothing carries over from one call to the next.

#include <cstdint>
#include <memory>
#include <string_view>

#include "model-interface/model_interface.hpp"
#include "model-runner/model_storage.hpp"
#include "qor-common/result.hpp"
#include "qormodel/model.hpp"

namespace model_runner {

class EnrollmentRunner final : public model_interface::EnrollmentModelInterface {
 public:
  // For metadata Enrollment with network TitaNet; refused otherwise, when the record
  // does not have the encoder's fixed shapes or its filterbank is not for the metadata's
  // bins, when the enrollment block has no frames, and when the memory plan is too small
  // for a whole block. `model` must outlive the runner. Allocates; not for the audio path.
  static qor_common::Result<std::unique_ptr<EnrollmentRunner>> create(const qormodel::Model& model);

  std::string_view id() const override { return model_->id(); }
  const qormodel::ModelMetadata& metadata() const override { return model_->metadata(); }

  // frames: `count` complex values, frame after frame, bins() per frame; a trailing
  // partial frame is ignored. More complete frames than frames() end the process. Returns
  // the voiceprint [1, 192], a new tensor on the general heap (the call's one
  // allocation): unit length, or left as it is when its length is 0 or not finite. With
  // no complete frame the network is not run and the voiceprint is all zeros.
  morvex::TensorMut process(const model_interface::SpectrumValue* frames,
                            std::uint64_t count) override;
  // Nothing to forget: every call starts afresh.
  // audio path: allocates nothing, takes no lock
  void reset() override {}

  std::uint64_t bins() const { return bins_; }
  // Frames of one enrollment block: the most one call takes.
  std::uint64_t frames() const { return frames_; }
  const ModelStorage& storage() const { return storage_; }

 private:
  EnrollmentRunner(const qormodel::Model& model, ModelStorage storage, std::uint64_t bins,
                   std::uint64_t frames)
      : model_(&model), storage_(std::move(storage)), bins_(bins), frames_(frames) {}

  const qormodel::Model* model_;
  ModelStorage storage_;
  std::uint64_t bins_;
  std::uint64_t frames_;
};

}  // namespace model_runner
