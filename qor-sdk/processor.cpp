#include "qor-sdk/processor.hpp"

#include "qor-sdk/create.hpp"

namespace qor_sdk {

Status ProcessorContext::reset() {
  return handle_error(qor_processor_context_reset(handle_.get()));
}

Result<float> ProcessorContext::get_parameter(ProcessorParameter parameter) const {
  float value = 0.0f;
  QOR_TRY(handle_error(qor_processor_context_get_parameter(
      handle_.get(), static_cast<std::uint32_t>(parameter), &value)));
  return value;
}

Status ProcessorContext::set_parameter(ProcessorParameter parameter, float value) {
  return handle_error(qor_processor_context_set_parameter(
      handle_.get(), static_cast<std::uint32_t>(parameter), value));
}

std::size_t ProcessorContext::audio_delay() const {
  std::size_t delay = 0;
  expect_query_success(qor_processor_context_get_audio_delay(handle_.get(), &delay),
                       "qor_processor_context_get_audio_delay");
  return delay;
}

Result<Processor> Processor::create(const Model& model, const OtelConfig* config) {
  auto made = detail::create_with_config<QorProcessorHandle>(qor_processor_create, model, config);
  QOR_TRY(made);
  return Processor(ProcessorPtr(made.value()));
}

Status Processor::initialize(std::uint32_t sample_rate, std::size_t block_size,
                             bool variable_block_size) {
  QOR_TRY(handle_error(
      qor_processor_initialize(handle_.get(), sample_rate, block_size, variable_block_size)));
  initialized_ = true;
  return {};
}

Status Processor::process(std::span<float> samples) {
  if (!initialized_) return qor_common::unexpected(QorError(QorError::Kind::NotInitialized));
  float spare = 0.0f;
  return handle_error(
      qor_processor_process(handle_.get(), samples_or(samples.data(), &spare), samples.size()));
}

ProcessorContext Processor::context() const {
  QorProcessorContextHandle* out = nullptr;
  expect_success(qor_processor_context_create(&out, handle_.get()), ASSERTION_FAULT);
  return ProcessorContext(ProcessorContextPtr(expect_handle(out, NULL_HANDLE_FAULT)));
}

Status Processor::terminate_session() {
  return handle_error(qor_processor_terminate_session(handle_.get()));
}

}  // namespace qor_sdk
