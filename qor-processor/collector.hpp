#pragma once
// The audio-thread half of an analyzer pair: host blocks are regrouped into model hops,
// each hop becomes one spectrum frame on the model's grid, and the ring of the newest
// frames is published to the analyzer after every hop. The two halves share only that
// ring's triple buffer and the flag block below.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "qor-common/result.hpp"
#include "qor-dsp/adapter/adapter_core.hpp"
#include "qor-processor/model_pipeline.hpp"
#include "qor-processor/processor_error.hpp"

namespace qor {

// Shared by a collector and its analyzer: the analyzer sets the reset request from any
// thread, the collector consumes it at its next buffer call.
struct AnalyzerFlags {
  std::atomic<bool> reset_requested{false};
  static_assert(std::atomic<bool>::is_always_lock_free);
};

class Collector {
 public:
  // `pipeline` in analysis mode; `model_rate` and `model_hop` from the model's STFT
  // settings (both non-zero: the pipeline has checked them).
  Collector(ModelPipeline pipeline, std::shared_ptr<AnalyzerFlags> flags,
            std::uint32_t model_rate, std::uint64_t model_hop);

  Collector(Collector&&) noexcept = default;
  Collector& operator=(Collector&&) noexcept = default;

  // Sizes the adapter and the transform for `sample_rate` and blocks of `num_frames`
  // (at most that many with `allow_variable_frames`), and publishes an empty ring. A
  // rate outside 8000 ..= 192000 Hz or a block size the adapter or memory cannot serve:
  // AudioConfigUnsupported. Any failure leaves the collector uninitialised. Allocates.
  qor_common::Result<void, ProcessorError> initialize(std::uint32_t sample_rate,
                                                      std::size_t num_frames,
                                                      bool allow_variable_frames);

  // Serves a pending reset request (even for a block it then refuses), checks the
  // block's length (AudioConfigMismatch) and publishes one spectrum frame per complete
  // hop. NotInitialized before a successful initialize. The block is only read.
  // audio path: allocates nothing, takes no lock
  qor_common::Result<void, ProcessorError> buffer(std::span<const float> audio);

  bool initialized() const { return initialized_; }
  const ModelPipeline& pipeline() const { return pipeline_; }
  const qor_dsp::AdapterCore& adapter() const { return adapter_; }

 private:
  qor_dsp::AdapterCore adapter_;
  ModelPipeline pipeline_;
  std::shared_ptr<AnalyzerFlags> flags_;
  std::uint32_t model_rate_;
  std::uint64_t model_hop_;
  bool initialized_ = false;
};

}  // namespace qor
