/*
 * Forwards calls to the C interface through the owned handle and turns the returned codes into
 * Status or Result values. A Processor comes from create and needs a successful initialize before
 * process reaches the core, while context and terminate_session have no such check. The
 * initialized_ flag is the only state kept here beside the handle.
 */
#include "qor-sdk/processor.hpp"

#include "qor-sdk/shared_steps.hpp"

namespace qor_sdk {

Status ProcessorContext::reset() {
  return handle_error(qor_processor_context_reset(handle_.get()));
}

Result<float> ProcessorContext::get_parameter(ProcessorParameter parameter) const {
  float value = 0.0f;
  // A failed query returns here, so the starting 0.0f is not mistaken for a parameter value.
  QOR_TRY(handle_error(qor_processor_context_get_parameter(
      handle_.get(), static_cast<std::uint32_t>(parameter), &value)));
  return value;
}

Status ProcessorContext::set_parameter(ProcessorParameter parameter, float value) {
  return handle_error(qor_processor_context_set_parameter(
      handle_.get(), static_cast<std::uint32_t>(parameter), value));
}

std::size_t ProcessorContext::audio_delay() const {
  return query_value<std::size_t>(qor_processor_context_get_audio_delay,
                                  "qor_processor_context_get_audio_delay", handle_.get());
}

Result<Processor> Processor::create(const Model& model, const OtelConfig* config) {
  auto made = detail::create_with_config<QorProcessorHandle>(qor_processor_create, model, config);
  QOR_TRY(made);
  return Processor(ProcessorPtr(made.value()));
}

Status Processor::initialize(std::uint32_t sample_rate, std::size_t block_size,
                             bool variable_block_size) {
  return detail::record_initialize(
      qor_processor_initialize(handle_.get(), sample_rate, block_size, variable_block_size),
      initialized_);
}

Status Processor::process(std::span<float> samples) {
  if (!initialized_) return detail::not_initialized();
  // An empty span may carry a null data pointer; spare gives samples_or a valid address to fall
  // back on, while the size passed stays 0.
  float spare = 0.0f;
  return handle_error(
      qor_processor_process(handle_.get(), samples_or(samples.data(), &spare), samples.size()));
}

ProcessorContext Processor::context() const {
  return ProcessorContext(
      detail::make_context<ProcessorContextPtr>(qor_processor_context_create, handle_.get()));
}

Status Processor::terminate_session() {
  return handle_error(qor_processor_terminate_session(handle_.get()));
}

}  // namespace qor_sdk
