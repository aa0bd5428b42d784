#pragma once
// Runs an analysis model: once per analysis the complex spectrum frames of the newest
// window become a magnitude spectrogram, the analysis network runs over it, and the
// first three values of its first head and the first seven of its second are returned.

#include <cstdint>
#include <memory>
#include <string_view>

#include "model-interface/model_interface.hpp"
#include "model-runner/model_storage.hpp"
#include "qor-common/result.hpp"
#include "qormodel/model.hpp"

namespace model_runner {

// The head widths the runner reads.
inline constexpr std::uint64_t ANALYSIS_HEAD_1_VALUES = 3;
inline constexpr std::uint64_t ANALYSIS_HEAD_2_VALUES = 7;

class AnalyzerRunner final : public model_interface::AnalysisModelInterface {
 public:
  // For metadata Analysis with network ObservabilityUnet or AudioInsightCrnn; refused
  // otherwise, when the network cannot be built, when its heads give fewer than 3 and 7
  // values, when the metadata's bins or window do not fit the network (a window of 0
  // frames, one shorter than the U-Net's stages can pool), and when the memory plan is
  // too small for an analysis of the whole window. `model` must outlive the runner.
  // Allocates; not for the audio path.
  static qor_common::Result<std::unique_ptr<AnalyzerRunner>> create(const qormodel::Model& model);

  std::string_view id() const override { return model_->id(); }
  const qormodel::ModelMetadata& metadata() const override { return model_->metadata(); }

  // frames: `count` complex values, `bins()` per frame; a trailing partial frame is
  // ignored, more whole frames than the window holds end the process. Fewer frames than
  // the network can pool are followed by zero frames up to that number.
  // audio path: allocates nothing, takes no lock
  model_interface::AnalysisOutput process(const model_interface::SpectrumValue* frames,
                                          std::uint64_t count) override;
  // Zeroes the CRNN's recurrent state; nothing for the U-Net.
  // audio path: allocates nothing, takes no lock
  void reset() override;

  std::uint64_t bins() const { return bins_; }
  std::uint64_t window_frames() const { return window_frames_; }
  // The fewest frames an analysis runs over (shorter inputs are padded with zeros).
  std::uint64_t min_frames() const { return min_frames_; }
  const ModelStorage& storage() const { return storage_; }

 private:
  AnalyzerRunner(const qormodel::Model& model, ModelStorage storage, std::uint64_t bins,
                 std::uint64_t window_frames, std::uint64_t min_frames)
      : model_(&model),
        storage_(std::move(storage)),
        bins_(bins),
        window_frames_(window_frames),
        min_frames_(min_frames) {}

  const qormodel::Model* model_;
  ModelStorage storage_;
  std::uint64_t bins_;
  std::uint64_t window_frames_;
  std::uint64_t min_frames_;
};

}  // namespace model_runner
