/*
 * Forwards detector and context calls to the C core with the owned handle and turns the returned
 * codes into Status or Result values. A detector is made by create(), must pass initialize()
 * before process() reaches the core, and hands out contexts that own a handle of their own.
 */
#include "qor-sdk/vad.hpp"

#include "qor-sdk/shared_steps.hpp"

namespace qor_sdk {

Status VadContext::reset() {
  return handle_error(qor_vad_context_reset(handle_.get()));
}

Result<float> VadContext::get_parameter(VadParameter parameter) const {
  float value = 0.0f;
  // On failure this returns the error, so the 0.0f above is never passed off as a parameter value.
  QOR_TRY(handle_error(
      qor_vad_context_get_parameter(handle_.get(), static_cast<std::uint32_t>(parameter), &value)));
  return value;
}

Status VadContext::set_parameter(VadParameter parameter, float value) {
  return handle_error(
      qor_vad_context_set_parameter(handle_.get(), static_cast<std::uint32_t>(parameter), value));
}

bool VadContext::is_speech_detected() const {
  bool speech = false;
  expect_success(qor_vad_context_is_speech_detected(handle_.get(), &speech), ASSERTION_FAULT);
  return speech;
}

float VadContext::raw_vad_probability() const {
  float probability = 0.0f;
  expect_success(qor_vad_context_get_raw_vad_probability(handle_.get(), &probability),
                 ASSERTION_FAULT);
  return probability;
}

std::size_t VadContext::prediction_delay() const {
  return query_value<std::size_t>(qor_vad_context_get_prediction_delay,
                                  "qor_vad_context_get_prediction_delay", handle_.get());
}

Result<Vad> Vad::create(const Model& model, const OtelConfig* config) {
  auto made = detail::create_with_config<QorVadHandle>(qor_vad_create, model, config);
  QOR_TRY(made);
  // The raw handle goes straight into its owning pointer, so the Vad is its only owner from here
  // on.
  return Vad(VadPtr(made.value()));
}

Status Vad::initialize(std::uint32_t sample_rate, std::size_t block_size,
                       bool variable_block_size) {
  // If a later initialise fails after an earlier success, the flag stays true and process() still
  // calls the core.
  return detail::record_initialize(
      qor_vad_initialize(handle_.get(), sample_rate, block_size, variable_block_size),
      initialized_);
}

Status Vad::process(std::span<const float> samples) {
  if (!initialized_) return detail::not_initialized();
  // An empty span may have a null data(), so samples_or is also given the address of this local.
  // The length passed stays samples.size().
  const float spare = 0.0f;
  return handle_error(
      qor_vad_process(handle_.get(), samples_or(samples.data(), &spare), samples.size()));
}

VadContext Vad::context() const {
  return VadContext(detail::make_context<VadContextPtr>(qor_vad_context_create, handle_.get()));
}

Status Vad::terminate_session() {
  return handle_error(qor_vad_terminate_session(handle_.get()));
}

}  // namespace qor_sdk
