#pragma once
// qor_sdk::Processor and qor_sdk::ProcessorContext: owners of an enhancement processor
// handle and of a handle on its control block.

#include <cstddef>
#include <cstdint>
#include <span>

#include "qor-sdk/error.hpp"
#include "qor-sdk/handles.hpp"
#include "qor-sdk/model.hpp"
#include "qor-sdk/records.hpp"

namespace qor_sdk {

// The numbers the core takes; it reads every number other than 1 as Bypass.
enum class ProcessorParameter : std::uint32_t {
  Bypass = QOR_PROCESSOR_PARAMETER_BYPASS,
  EnhancementLevel = QOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL,
};

// Usable from any thread while the processor runs, and after it is destroyed.
class ProcessorContext {
 public:
  Status reset();
  Result<float> get_parameter(ProcessorParameter parameter) const;
  Status set_parameter(ProcessorParameter parameter, float value);
  // The processor's output delay in samples; cannot fail on a live handle.
  std::size_t audio_delay() const;

  QorProcessorContextHandle* handle() const { return handle_.get(); }

 private:
  friend class Processor;
  explicit ProcessorContext(ProcessorContextPtr handle) : handle_(std::move(handle)) {}

  ProcessorContextPtr handle_;
};

class Processor {
 public:
  // Sets the client library's wrapper id, then creates the processor; `config` null
  // leaves metrics to the environment. The model may be destroyed afterwards.
  static Result<Processor> create(const Model& model, const OtelConfig* config = nullptr);

  // Sets the initialised flag on success; a failure leaves it as it was.
  Status initialize(std::uint32_t sample_rate, std::size_t block_size, bool variable_block_size);
  // Enhances the samples in place. Before a successful initialize: NotInitialized, and
  // the core is not called.
  Status process(std::span<float> samples);
  ProcessorContext context() const;
  // Ends the metrics session and waits for its final export; processing goes on.
  Status terminate_session();

  bool initialized() const { return initialized_; }
  QorProcessorHandle* handle() const { return handle_.get(); }

 private:
  explicit Processor(ProcessorPtr handle) : handle_(std::move(handle)) {}

  ProcessorPtr handle_;
  bool initialized_ = false;
};

}  // namespace qor_sdk
