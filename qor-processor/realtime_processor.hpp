#pragma once
// The real-time object of processors and detectors: caller blocks are regrouped into the
// model's hops at the host rate, every hop runs through the model path, and each call
// hands back a block of the length it was given, in place, with a constant delay.
//
//   create_realtime_processor -> initialize(rate, block, variable) -> process(block) ...
//
// Creation and initialize allocate and run on a control thread; process runs on the
// audio thread and never allocates or locks. Context handles share the ProcessorContext
// and may change level, bypass and reset requests from any thread meanwhile.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "model-interface/model_interface.hpp"
#include "qor-common/result.hpp"
#include "qor-dsp/adapter/adapter_core.hpp"
#include "qor-dsp/ringbuffer/ringbuffer_local.hpp"
#include "qor-processor/model_pipeline.hpp"
#include "qor-processor/model_storage.hpp"
#include "qor-processor/processor_context.hpp"
#include "qor-processor/processor_error.hpp"
#include "qor-processor/runtime_model.hpp"
#include "qor-sdk-telemetry/otel_config.hpp"
#include "qor-sdk-telemetry/telemetry_session.hpp"

namespace qor {

class RealtimeProcessor {
 public:
  // From a runtime model already built (create_realtime_processor builds one from a
  // model). `storage` is kept for as long as the processor lives, since the runner
  // borrows the decoded model; it may be null when the runner owns what it reads (test
  // runners). Analysis and enrollment models and STFT settings the transform cannot
  // take fail with ModelTypeUnsupported. Allocates.
  static qor_common::Result<RealtimeProcessor, ProcessorError> create(
      RuntimeModel model, qor_sdk_telemetry::TelemetrySession session,
      SharedModelStorage storage = nullptr);

  RealtimeProcessor(RealtimeProcessor&&) noexcept = default;
  RealtimeProcessor& operator=(RealtimeProcessor&&) noexcept = default;
  RealtimeProcessor(const RealtimeProcessor&) = delete;
  RealtimeProcessor& operator=(const RealtimeProcessor&) = delete;

  // Prepares for blocks of num_frames samples (at most that many when
  // allow_variable_frames) at sample_rate (8000 ..= 192000 Hz): adapter and output ring,
  // the transform at the host rate, the runner's state cleared. A rate outside the range,
  // a block size of 0, one whose ring sizes overflow and rings that cannot be allocated
  // fail with AudioConfigUnsupported and leave the processor uninitialised (with a
  // valid rate the new rate and block size are recorded). Allocates.
  qor_common::Result<void, ProcessorError> initialize(std::uint32_t sample_rate,
                                                      std::size_t num_frames,
                                                      bool allow_variable_frames);

  // One block, in place. NotInitialized and VoiceprintMissing leave the block as it was;
  // a length the configuration does not allow zeroes it and fails with
  // AudioConfigMismatch without publishing metrics (a reset request is still served).
  // audio path: allocates nothing, takes no lock
  qor_common::Result<void, ProcessorError> process(std::span<float> audio);

  // Ends the metrics session (blocking while the last live session's final exports
  // run); processing goes on. Idempotent.
  void terminate_session() { session_.terminate_session(); }

  const SharedProcessorContext& context() const { return context_; }
  RuntimeModel::Kind kind() const { return kind_; }
  bool initialized() const { return initialized_; }
  std::size_t block_size() const { return block_size_; }
  std::size_t output_delay() const { return output_delay_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint64_t processed_samples() const { return processed_samples_; }
  std::uint64_t speech_samples() const { return speech_samples_; }
  float gain_factor() const { return gain_; }
  bool model_active() const { return model_active_; }
  const qor_dsp::AdapterCore& adapter() const { return adapter_; }
  const ModelPipeline& pipeline() const { return pipeline_; }
  qor_sdk_telemetry::TelemetrySession& session() { return session_; }

 private:
  RealtimeProcessor(SharedModelStorage storage, qor_sdk_telemetry::TelemetrySession session,
                    ModelPipeline pipeline,
                    RuntimeModel model, SharedProcessorContext context, float gain);

  // audio path: allocates nothing, takes no lock
  void reset_runner();
  qor_common::Result<void, ProcessorError> prepare(std::uint32_t sample_rate,
                                                   std::size_t num_frames,
                                                   bool allow_variable_frames);

  // Declared first so that they go last: the runner reads the model's bytes, and the
  // session ends after everything that processes.
  SharedModelStorage storage_;
  qor_sdk_telemetry::TelemetrySession session_;

  qor_dsp::AdapterCore adapter_;
  qor_dsp::RingbufferLocal output_;
  ModelPipeline pipeline_;
  RuntimeModel::Kind kind_;
  RuntimeModel model_;
  // The runner behind its kind's interface (one of the two is null).
  model_interface::EnhancementModelInterface* enhancer_ = nullptr;
  model_interface::VadModelInterface* detector_ = nullptr;
  SharedProcessorContext context_;
  std::size_t model_hop_ = 0;  // at the model's rate
  std::size_t block_size_ = 0;
  std::size_t output_delay_ = 0;  // adapter latency + model delay, samples
  std::uint64_t processed_samples_ = 0;
  std::uint64_t speech_samples_ = 0;
  std::uint32_t model_rate_ = 0;
  std::uint32_t sample_rate_ = 0;
  float gain_ = 1.0f;
  bool model_active_ = false;
  bool initialized_ = false;
};

// A processor for the model in `storage`: its runtime model, a metrics session
// configured from the environment and the creator's record (may be null), and the
// pipeline at the model's rate. A model the runtime model refuses fails with
// ModelTypeUnsupported. The caller has checked the model's kind. Allocates.
qor_common::Result<RealtimeProcessor, ProcessorError> create_realtime_processor(
    SharedModelStorage storage, const qor_sdk_telemetry::OtelRecord* config);

}  // namespace qor
