#include "qor-processor/vad_detector.hpp"

#include <algorithm>
#include <new>

namespace qor {

qor_common::Result<void, ProcessorError> VadDetector::initialize(std::uint32_t sample_rate,
                                                                 std::size_t num_frames,
                                                                 bool allow_variable_frames) {
  scratch_.reset();
  scratch_size_ = 0;
  QOR_TRY(processor_.initialize(sample_rate, num_frames, allow_variable_frames));
  // The processor's rings of this size were allocated just now, so this rarely fails;
  // when it does, the block size is refused rather than the process stopped.
  scratch_.reset(new (std::nothrow) float[num_frames]());
  if (scratch_ == nullptr) return qor_common::unexpected(ProcessorError::AudioConfigUnsupported);
  scratch_size_ = num_frames;
  return {};
}

qor_common::Result<void, ProcessorError> VadDetector::process(std::span<const float> audio) {
  if (scratch_ == nullptr) return qor_common::unexpected(ProcessorError::NotInitialized);
  if (audio.size() > scratch_size_) {
    return qor_common::unexpected(ProcessorError::AudioConfigMismatch);
  }
  std::copy(audio.begin(), audio.end(), scratch_.get());
  return processor_.process(std::span<float>(scratch_.get(), audio.size()));
}

}  // namespace qor
