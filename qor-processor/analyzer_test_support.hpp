#pragma once
// Test helpers for analyzer pairs: analysis metadata built in place and an analysis
// runner that records what it is given and answers chosen outputs.

#include <memory>
#include <vector>

#include "model-interface/model_interface.hpp"
#include "qor-processor/analyzer.hpp"
#include "qor-processor/pipeline_test_support.hpp"
#include "qor-processor/runtime_model.hpp"

namespace qor::test {

inline ModelMetadata analysis(qormodel::StftConfig stft, std::uint64_t window_frames,
                              std::uint64_t minimum_frames, ScoreWeights w = {0.5f, 0.25f, 0.25f}) {
  ModelMetadata::Analysis a;
  a.stft = stft;
  a.window_frames = window_frames;
  a.minimum_frames = minimum_frames;
  a.postprocessing.w1 = w.w0;
  a.postprocessing.w2 = w.w1;
  a.postprocessing.w3 = w.w2;
  return ModelMetadata(a);
}

// What the fake runner saw; shared so that a test can read it after the runner has gone
// into its analyzer.
struct AnalysisLog {
  std::vector<std::vector<model_interface::SpectrumValue>> inputs;
};

class FakeAnalysisRunner : public model_interface::AnalysisModelInterface {
 public:
  FakeAnalysisRunner(ModelMetadata metadata, std::shared_ptr<AnalysisLog> log,
                     model_interface::AnalysisOutput output = {})
      : metadata_(std::move(metadata)), log_(std::move(log)), output_(output) {}

  std::string_view id() const override { return "fake-analysis"; }
  const qormodel::ModelMetadata& metadata() const override { return metadata_; }
  model_interface::AnalysisOutput process(const model_interface::SpectrumValue* frames,
                                          std::uint64_t count) override {
    log_->inputs.emplace_back(frames, frames + count);
    return output_;
  }
  void reset() override {}

 private:
  ModelMetadata metadata_;
  std::shared_ptr<AnalysisLog> log_;
  model_interface::AnalysisOutput output_;
};

inline RuntimeModel fake_analysis_model(ModelMetadata metadata, std::shared_ptr<AnalysisLog> log,
                                        model_interface::AnalysisOutput output = {}) {
  return RuntimeModel(RuntimeModel::Runner(std::unique_ptr<model_interface::AnalysisModelInterface>(
      std::make_unique<FakeAnalysisRunner>(std::move(metadata), std::move(log), output))));
}

}  // namespace qor::test
