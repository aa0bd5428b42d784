#include "qor-processor/collector.hpp"

#include <new>
#include <stdexcept>

namespace qor {

Collector::Collector(ModelPipeline pipeline, std::shared_ptr<AnalyzerFlags> flags,
                     std::uint32_t model_rate, std::uint64_t model_hop)
    : pipeline_(std::move(pipeline)),
      flags_(std::move(flags)),
      model_rate_(model_rate),
      model_hop_(model_hop) {}

qor_common::Result<void, ProcessorError> Collector::initialize(std::uint32_t sample_rate,
                                                               std::size_t num_frames,
                                                               bool allow_variable_frames) {
  initialized_ = false;
  if (sample_rate < ModelPipeline::kMinHostRate || sample_rate > ModelPipeline::kMaxHostRate) {
    return qor_common::unexpected(ProcessorError::AudioConfigUnsupported);
  }
  // The pipeline bounded the model hop at the largest host rate, so this cannot overflow.
  const std::uint64_t hop = std::uint64_t{sample_rate} * model_hop_ / model_rate_;
  // A block so large that its rings cannot be allocated is a refused configuration, not
  // a stop.
  try {
    if (!adapter_.prepare(num_frames, static_cast<std::size_t>(hop), allow_variable_frames).ok()) {
      return qor_common::unexpected(ProcessorError::AudioConfigUnsupported);
    }
    pipeline_.initialize(sample_rate, adapter_.latency());
  } catch (const std::bad_alloc&) {
    return qor_common::unexpected(ProcessorError::AudioConfigUnsupported);
  } catch (const std::length_error&) {
    return qor_common::unexpected(ProcessorError::AudioConfigUnsupported);
  }
  initialized_ = true;
  return {};
}

qor_common::Result<void, ProcessorError> Collector::buffer(std::span<const float> audio) {
  if (!initialized_) return qor_common::unexpected(ProcessorError::NotInitialized);
  // One exchange both reads and consumes the request, so a request made while this call
  // runs is served by the next one instead of being lost.
  if (flags_->reset_requested.exchange(false, std::memory_order_acq_rel)) {
    adapter_.reset();
    pipeline_.reset_dry_path();
    pipeline_.reset_dsp();
  }
  const std::size_t block = adapter_.block_size();
  if (adapter_.variable_block() ? audio.size() > block : audio.size() != block) {
    return qor_common::unexpected(ProcessorError::AudioConfigMismatch);
  }
  // Without an output ring the pass only reads the block, so the caller's constant
  // samples are never written.
  const std::span<float> samples(const_cast<float*>(audio.data()), audio.size());
  const qor_dsp::AdapterPass pass =
      adapter_.process(samples, nullptr, [this](std::span<float> hop) { pipeline_.collect(hop); });
  if (pass != qor_dsp::AdapterPass::Ok) {
    return qor_common::unexpected(ProcessorError::AudioConfigMismatch);
  }
  return {};
}

}  // namespace qor
