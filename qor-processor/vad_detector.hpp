#pragma once
// A voice activity detector: a real-time processor over a model of the Vad kind whose
// every hop publishes a speech decision and the raw speech probability in the shared
// state its context handles read. The caller's audio is only read: each block is copied
// into a scratch buffer of the initialised block size and processed there.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "qor-common/result.hpp"
#include "qor-processor/processor_error.hpp"
#include "qor-processor/realtime_processor.hpp"
#include "qor-processor/vad_postprocessor.hpp"

namespace qor {

class VadDetector {
 public:
  explicit VadDetector(RealtimeProcessor processor) : processor_(std::move(processor)) {}

  VadDetector(VadDetector&&) noexcept = default;
  VadDetector& operator=(VadDetector&&) noexcept = default;

  // The processor's initialize (its error as it gives it), then a zeroed scratch buffer
  // of num_frames samples; AudioConfigUnsupported when that buffer cannot be allocated.
  // Any failure leaves no scratch buffer, so process answers NotInitialized until an
  // initialise succeeds. Allocates.
  qor_common::Result<void, ProcessorError> initialize(std::uint32_t sample_rate,
                                                       std::size_t num_frames,
                                                       bool allow_variable_frames);

  // NotInitialized without a scratch buffer; AudioConfigMismatch for a block longer than
  // it (nothing written); otherwise the processor's result on a copy of the block. The
  // caller's samples are never written.
  // audio path: allocates nothing, takes no lock
  qor_common::Result<void, ProcessorError> process(std::span<const float> audio);

  void terminate_session() { processor_.terminate_session(); }

  const RealtimeProcessor& processor() const { return processor_; }
  // Null for a processor without detector stage (not a Vad model).
  const std::shared_ptr<VadSharedState>& shared_state() const {
    return processor_.pipeline().vad_shared_state();
  }
  std::span<const float> scratch() const { return {scratch_.get(), scratch_size_}; }
  bool has_scratch() const { return scratch_ != nullptr; }

 private:
  RealtimeProcessor processor_;
  std::unique_ptr<float[]> scratch_;
  std::size_t scratch_size_ = 0;
};

}  // namespace qor
