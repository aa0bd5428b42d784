/*
 * Splits audio held in memory into windows and scores each one with a collector and analyzer pair.
 * The window plan comes first, then the collector is set up for the rate and block size; after
 * that each window resets the analyzer, buffers its blocks and asks for the scores, in that order.
 * Blocks past the end of the audio are filled up with zeros.
 */
#include "qor-sdk/file_analyzer.hpp"

#include <algorithm>
#include <cstring>

namespace qor_sdk {

namespace {

constexpr std::uint64_t WINDOW_SECONDS = 5;

qor_common::Unexpected<QorError> unsupported() {
  return qor_common::unexpected(QorError(QorError::Kind::AudioConfigUnsupported));
}

}  // namespace

Result<WindowPlan> plan_windows(std::uint64_t length, std::uint32_t sample_rate,
                                std::optional<std::uint64_t> step) {
  if (sample_rate == 0) return unsupported();
  WindowPlan plan;
  plan.window = WINDOW_SECONDS * sample_rate;
  plan.step = step.value_or(plan.window);
  if (plan.step == 0) return unsupported();
  // The early case also keeps the unsigned subtraction from wrapping. At 16000 Hz the window is
  // 80000, so 200000 samples with a step of 40000 give 120000 / 40000 + 1 = 4 windows, the last
  // covering 120000 to 200000.
  plan.count = length <= plan.window ? 1 : (length - plan.window) / plan.step + 1;
  return plan;
}

std::uint64_t block_fill(std::uint64_t length, std::uint64_t start, std::uint64_t offset,
                         std::uint64_t block) {
  const std::uint64_t first = start + offset;
  return first >= length ? 0 : std::min(block, length - first);
}

Result<FileAnalyzer> FileAnalyzer::create(const Model& model) {
  auto pair = analyzer_pair(model);
  QOR_TRY(pair);
  return FileAnalyzer(std::move(pair.value().first), std::move(pair.value().second), model);
}

Result<std::vector<AnalysisResult>> FileAnalyzer::analyze(std::span<const float> audio,
                                                          std::uint32_t sample_rate,
                                                          std::optional<std::size_t> step_samples) {
  auto planned = plan_windows(audio.size(), sample_rate, step_samples);
  QOR_TRY(planned);
  const WindowPlan plan = planned.value();
  const std::size_t block = model_->optimal_block_size(sample_rate);
  // A block of 0 would never advance the offset in the loop below.
  if (block == 0) return unsupported();
  QOR_TRY(collector_.initialize(sample_rate, block, false));

  std::vector<AnalysisResult> results;
  results.reserve(plan.count);
  std::vector<float> scratch;  // for blocks that reach past the end of the audio
  for (std::uint64_t w = 0; w < plan.count; ++w) {
    const std::uint64_t start = plan.start(w);
    QOR_TRY(analyzer_.reset());
    for (std::uint64_t offset = 0; offset < plan.window; offset += block) {
      const std::uint64_t fill = block_fill(audio.size(), start, offset, block);
      if (fill == block) {
        QOR_TRY(collector_.buffer(audio.subspan(start + offset, block)));
        continue;
      }
      // Clears what an earlier partial block left behind. With a fill of 0 the copy is skipped, as
      // the source address could lie beyond the audio.
      scratch.assign(block, 0.0f);
      if (fill > 0)
        std::memcpy(scratch.data(), audio.data() + start + offset, fill * sizeof(float));
      QOR_TRY(collector_.buffer(scratch));
    }
    auto scores = analyzer_.analyze_buffered();
    QOR_TRY(scores);
    results.push_back(scores.value());
  }
  return results;
}

}  // namespace qor_sdk
