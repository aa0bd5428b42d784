#pragma once
// The speech decision over a model's per-hop speech probability, shared by a detector's
// stage and the smooth mixer's gate, and the block a detector shares with its context
// handles. Durations turn into hop counts in f32 arithmetic, rounded half away from zero
// and converted with saturation.

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "qormodel/decode.hpp"

namespace qor {

// v converted to an integer type with saturation: not-a-number gives 0, values beyond
// the type's range its nearest bound, others are truncated.
template <class Int>
Int saturating_from_f32(float v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<float>(std::numeric_limits<Int>::min())) {
    return std::numeric_limits<Int>::min();
  }
  // 2^digits is one above the maximum and exact in f32.
  if (v >= std::ldexp(1.0f, std::numeric_limits<Int>::digits)) {
    return std::numeric_limits<Int>::max();
  }
  return static_cast<Int>(v);
}

// Seconds as f32: whole seconds plus nanoseconds / 1e9.
float duration_secs_f32(const qormodel::Duration& d);

// `seconds` rounded to the nanosecond, or none for a negative, not-a-number or too large
// value.
std::optional<qormodel::Duration> duration_from_secs_f32(float seconds);

// round(seconds x rate / hop) in f32, half away from zero, saturated into 0 ..= u64 max
// (not-a-number gives 0).
std::uint64_t hops_for_seconds(float seconds, std::uint32_t rate, std::uint64_t hop);

// min(2 x hops_for_seconds, 600), the doubling saturating.
std::uint64_t hold_length_for_seconds(float seconds, std::uint32_t rate, std::uint64_t hop);

// (frames x hop) / 2 samples at `rate`, as a duration: half of a hold window of `frames`
// hops. Fatal when the result is beyond a duration's range (callers pass bounded values).
qormodel::Duration calculate_speech_hold_duration(std::uint64_t frames, std::uint32_t rate,
                                                  std::uint64_t hop);

// |new - old| > 2^-18 x max(|old|, |new|), with |old| when that maximum is not a number.
bool differs_beyond_tolerance(float old_value, float new_value);

class VadPostprocessor {
 public:
  static constexpr std::uint64_t kMaxHoldLength = 600;

  VadPostprocessor() = default;

  // Sizes the decision for hops of `hop` samples at `rate` and clears its state.
  void configure(float hold_seconds, float minimum_speech_seconds, float threshold,
                 std::uint32_t rate, std::uint64_t hop);

  // Re-derives the hold length and minimum speech frames for a new rate and hop from the
  // durations they stand for at the old ones, then clears the state.
  void carry_over(std::uint32_t rate, std::uint64_t hop);

  // A detector's live parameters (seconds, probability): a changed hold length or
  // threshold clears the history, a changed minimum speech count does not. Fatal for a
  // negative or too large duration (the context setters refuse those).
  // audio path: allocates nothing, takes no lock
  void apply_parameters(float hold_seconds, float minimum_speech_seconds, float threshold);

  // Takes `threshold` when it differs beyond the tolerance, clearing the history.
  // audio path: allocates nothing, takes no lock
  void update_threshold(float threshold);

  // Records whether p is above the threshold and yields the decision: speech once p has
  // stayed above it for the minimum number of consecutive hops, and afterwards while at
  // least half of the last hold-length hops were above it.
  // audio path: allocates nothing, takes no lock
  bool decide(float p);

  // Counter, decision, history and write index back to zero.
  // audio path: allocates nothing, takes no lock
  void clear();

  std::uint64_t hold_length() const { return hold_length_; }
  std::uint64_t half_hold() const { return half_hold_; }
  std::uint64_t minimum_speech_frames() const { return minimum_speech_frames_; }
  std::uint64_t counter() const { return counter_; }
  std::uint64_t hop() const { return hop_; }
  std::uint32_t rate() const { return rate_; }
  float threshold() const { return threshold_; }
  bool decision() const { return decision_; }

 private:
  void set_hold_length(std::uint64_t hold_length);

  std::array<bool, kMaxHoldLength> history_{};
  std::uint64_t write_index_ = 0;
  std::uint64_t hold_length_ = 0;
  std::uint64_t minimum_speech_frames_ = 0;
  std::uint64_t half_hold_ = 1;
  std::uint64_t counter_ = 0;
  std::uint64_t hop_ = 0;
  float threshold_ = 0.0f;
  std::uint32_t rate_ = 0;
  bool decision_ = false;
};

// What a detector shares with its context handles. Every field is one word, read and
// written from any thread without a lock.
struct VadSharedState {
  std::atomic<float> raw_probability{0.0f};
  std::atomic<float> maximum_speech_hold{0.0f};      // seconds
  std::atomic<float> speech_hold{0.0f};              // seconds
  std::atomic<float> minimum_speech_duration{0.0f};  // seconds
  std::atomic<float> sensitivity{0.0f};
  std::atomic<bool> speech_detected{false};
};

}  // namespace qor
