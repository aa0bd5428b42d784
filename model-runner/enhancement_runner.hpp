#pragma once
// Runs an enhancement model over a rolling window of complex spectrum frames, one frame
// per call, writing the enhanced frame back into the caller's buffer; a bypass model
// passes frames through untouched.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "model-interface/model_interface.hpp"
#include "model-runner/model_storage.hpp"
#include "qor-common/result.hpp"
#include "qormodel/model.hpp"

namespace model_runner {

class EnhancementRunner final : public model_interface::EnhancementModelInterface {
 public:
  // For metadata Enhancement or Bypass with network Dfn, FastEnhancer or Bypass; any
  // other pairing, a network that cannot be built, a frame geometry the network was not
  // built for, or a memory plan too small for the network is refused. `model` must outlive the
  // runner. Allocates; not for the audio path.
  static qor_common::Result<std::unique_ptr<EnhancementRunner>> create(
      const qormodel::Model& model);

  std::string_view id() const override { return model_->id(); }
  const qormodel::ModelMetadata& metadata() const override { return model_->metadata(); }

  // audio path: allocates nothing, takes no lock
  std::optional<float> process(model_interface::SpectrumValue* frame, std::uint64_t count) override;
  // audio path: allocates nothing, takes no lock
  void reset() override;

  std::uint64_t bins() const { return bins_; }
  std::uint64_t frames() const { return frames_; }
  const ModelStorage& storage() const { return storage_; }

 private:
  EnhancementRunner(const qormodel::Model& model, ModelStorage storage, std::uint64_t bins,
                    std::uint64_t frames)
      : model_(&model), storage_(std::move(storage)), bins_(bins), frames_(frames) {}

  const qormodel::Model* model_;
  ModelStorage storage_;
  std::uint64_t bins_;
  std::uint64_t frames_;
};

}  // namespace model_runner
