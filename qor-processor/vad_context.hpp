#pragma once
// What a control thread holds of a detector: its published speech decision and raw
// probability, its live parameters and the reset request. Both blocks are shared, so a
// context outlives its detector. Every operation is a single-word load or store: any
// thread, any time, no lock; a parameter change takes effect at the next process call.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qor-processor/processor_context.hpp"
#include "qor-processor/vad_postprocessor.hpp"

namespace qor {

class VadContext {
 public:
  // Parameter numbers of the C interface; every number above 1 is the minimum speech
  // duration.
  static constexpr std::uint32_t kSpeechHoldDuration = 0;
  static constexpr std::uint32_t kSensitivity = 1;
  static constexpr std::uint32_t kMinimumSpeechDuration = 2;

  // Both not null.
  VadContext(std::shared_ptr<VadSharedState> state, SharedProcessorContext context);

  bool speech_detected() const noexcept;
  float raw_probability() const noexcept;
  // Samples by which the decision lags the audio: adapter latency plus model delay.
  std::size_t prediction_delay() const noexcept;

  // The speech hold (seconds) for 0, the sensitivity for 1, the minimum speech duration
  // (seconds) for any other number.
  float parameter(std::uint32_t parameter) const noexcept;
  // The hold within 0 ..= the maximum speech hold, sensitivity and minimum speech within
  // 0 ..= 1; not-a-number and anything outside is refused (false), nothing stored.
  bool set_parameter(std::uint32_t parameter, float value) noexcept;

  // Requests the detector's reset and clears the published decision and probability at
  // once (a hop being processed at that moment may publish its own afterwards).
  void reset() noexcept;

 private:
  std::shared_ptr<VadSharedState> state_;
  SharedProcessorContext context_;
};

}  // namespace qor
