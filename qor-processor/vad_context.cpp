/*
 * Gives a control thread access to a detector through two shared blocks: results and parameters
 * are atomics in state_, while the delay and the reset request go through context_. The atomics
 * are accessed with relaxed ordering, so each value stands alone: a decision and a probability
 * read one after the other may come from different hops.
 */
#include "qor-processor/vad_context.hpp"

#include "qor-common/fatal.hpp"

namespace qor {

VadContext::VadContext(std::shared_ptr<VadSharedState> state, SharedProcessorContext context)
    : state_(std::move(state)), context_(std::move(context)) {
  // Tests the members, because the arguments have already been moved from.
  QOR_CHECK(state_ != nullptr && context_ != nullptr, "a detector context without its blocks");
}

bool VadContext::speech_detected() const noexcept {
  return state_->speech_detected.load(std::memory_order_relaxed);
}

float VadContext::raw_probability() const noexcept {
  return state_->raw_probability.load(std::memory_order_relaxed);
}

std::size_t VadContext::prediction_delay() const noexcept {
  return context_->audio_delay();
}

float VadContext::parameter(std::uint32_t parameter) const noexcept {
  switch (parameter) {
    case kSpeechHoldDuration:
      return state_->speech_hold.load(std::memory_order_relaxed);
    case kSensitivity:
      return state_->sensitivity.load(std::memory_order_relaxed);
    default:
      return state_->minimum_speech_duration.load(std::memory_order_relaxed);
  }
}

// The upper bound is chosen first: the current maximum hold for parameter 0, otherwise 1. Number 7
// with value 0.5 therefore passes and is stored as the minimum speech duration.
bool VadContext::set_parameter(std::uint32_t parameter, float value) noexcept {
  // Written so that not-a-number fails every comparison and is refused.
  const float upper = parameter == kSpeechHoldDuration
                          ? state_->maximum_speech_hold.load(std::memory_order_relaxed)
                          : 1.0f;
  if (!(value >= 0.0f && value <= upper)) return false;
  switch (parameter) {
    case kSpeechHoldDuration:
      state_->speech_hold.store(value, std::memory_order_relaxed);
      break;
    case kSensitivity:
      state_->sensitivity.store(value, std::memory_order_relaxed);
      break;
    default:
      state_->minimum_speech_duration.store(value, std::memory_order_relaxed);
      break;
  }
  return true;
}

// The parameters in state_ are not touched here.
void VadContext::reset() noexcept {
  context_->request_reset();
  state_->speech_detected.store(false, std::memory_order_relaxed);
  state_->raw_probability.store(0.0f, std::memory_order_relaxed);
}

}  // namespace qor
