#pragma once
// qor_sdk::FileAnalyzer: analysis of audio held in memory as a whole, in windows of five
// seconds, each fed through the collector in blocks of the model's optimal block size.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qor-sdk/analyzer.hpp"
#include "qor-sdk/error.hpp"
#include "qor-sdk/model.hpp"
#include "qor-sdk/records.hpp"

namespace qor_sdk {

// Where the windows of one analysis start, in samples.
struct WindowPlan {
  std::uint64_t window = 0;  // 5 x sample rate
  std::uint64_t step = 0;    // between window starts
  std::uint64_t count = 0;   // windows analysed, at least 1
  std::uint64_t start(std::uint64_t index) const { return index * step; }
};

// Windows over `length` samples at `sample_rate`, `step` apart (back to back without
// one). Audio no longer than a window gives one window at 0; otherwise every window lies
// wholly inside the audio and a shorter tail is left out. AudioConfigUnsupported for a
// rate or a step of 0.
Result<WindowPlan> plan_windows(std::uint64_t length, std::uint32_t sample_rate,
                                std::optional<std::uint64_t> step);

// How many of the `block` samples of the block at `offset` in the window starting at
// `start` lie inside the audio; the rest of that block is zeros.
std::uint64_t block_fill(std::uint64_t length, std::uint64_t start, std::uint64_t offset,
                         std::uint64_t block);

class FileAnalyzer {
 public:
  // The pair made from `model` (analyzer_pair's error otherwise). The model is borrowed:
  // it must outlive the file analyzer.
  static Result<FileAnalyzer> create(const Model& model);

  // One result per window, in the order of the windows' starts; on any failure no
  // result at all. Re-initialises the collector at every call, so calls are independent.
  Result<std::vector<AnalysisResult>> analyze(std::span<const float> audio,
                                              std::uint32_t sample_rate,
                                              std::optional<std::size_t> step_samples);

 private:
  FileAnalyzer(Collector collector, Analyzer analyzer, const Model& model)
      : analyzer_(std::move(analyzer)), collector_(std::move(collector)), model_(&model) {}

  // Declared analyzer first so that the collector is released first.
  Analyzer analyzer_;
  Collector collector_;
  const Model* model_;
};

}  // namespace qor_sdk
