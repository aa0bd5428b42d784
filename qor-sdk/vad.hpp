#pragma once
// qor_sdk::Vad and qor_sdk::VadContext: owners of a voice activity detector handle and
// of a handle on its published results and parameters.

#include <cstddef>
#include <cstdint>
#include <span>

#include "qor-sdk/error.hpp"
#include "qor-sdk/handles.hpp"
#include "qor-sdk/model.hpp"
#include "qor-sdk/records.hpp"

namespace qor_sdk {

// The numbers the core takes; it reads every number above 2 as MinimumSpeechDuration.
enum class VadParameter : std::uint32_t {
  SpeechHoldDuration = QOR_VAD_PARAMETER_SPEECH_HOLD_DURATION,
  Sensitivity = QOR_VAD_PARAMETER_SENSITIVITY,
  MinimumSpeechDuration = QOR_VAD_PARAMETER_MINIMUM_SPEECH_DURATION,
};

// Usable from any thread while the detector runs, and after it is destroyed.
class VadContext {
 public:
  Status reset();
  Result<float> get_parameter(VadParameter parameter) const;
  // The same as get_parameter (the form the deprecated Python getter uses).
  Result<float> parameter(VadParameter parameter) const { return get_parameter(parameter); }
  Status set_parameter(VadParameter parameter, float value);
  // Queries that cannot fail on a live handle; a failure is an internal defect.
  bool is_speech_detected() const;
  float raw_vad_probability() const;
  std::size_t prediction_delay() const;

  QorVadContextHandle* handle() const { return handle_.get(); }

 private:
  friend class Vad;
  explicit VadContext(VadContextPtr handle) : handle_(std::move(handle)) {}

  VadContextPtr handle_;
};

class Vad {
 public:
  // As Processor::create, for a voice activity model.
  static Result<Vad> create(const Model& model, const OtelConfig* config = nullptr);

  Status initialize(std::uint32_t sample_rate, std::size_t block_size, bool variable_block_size);
  // Reads the samples (never written). Before a successful initialize: NotInitialized,
  // and the core is not called.
  Status process(std::span<const float> samples);
  VadContext context() const;
  Status terminate_session();

  bool initialized() const { return initialized_; }
  QorVadHandle* handle() const { return handle_.get(); }

 private:
  explicit Vad(VadPtr handle) : handle_(std::move(handle)) {}

  VadPtr handle_;
  bool initialized_ = false;
};

}  // namespace qor_sdk
