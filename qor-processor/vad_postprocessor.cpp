/*
 * Smooths per-hop probabilities into a speech decision. Durations in seconds first become hop
 * counts; decide then uses a counter of consecutive hops above the threshold to enter speech and a
 * ring of flags to hold it. configure stores the rate and hop that apply_parameters and carry_over
 * compute with, so it comes before them. A new window length or a new threshold resets counter,
 * ring and decision together.
 */
#include "qor-processor/vad_postprocessor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qor-common/fatal.hpp"

namespace qor {
namespace {

constexpr float kTwoTo64 = 18446744073709551616.0f;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kU64Max / a) return kU64Max;
  return a * b;
}

}  // namespace

float duration_secs_f32(const qormodel::Duration& d) {
  return static_cast<float>(d.seconds) + static_cast<float>(d.nanoseconds) / 1e9f;
}

std::optional<qormodel::Duration> duration_from_secs_f32(float seconds) {
  // The negated comparison also turns away not-a-number. 2^64 is the first value too large for the
  // u64 seconds field, so the cast of the whole part stays in range.
  if (!(seconds >= 0.0f) || seconds >= kTwoTo64) return std::nullopt;
  // Both steps are exact in f64: an f32 with a fractional part is below 2^24, so its
  // fraction times 1e9 needs fewer than 53 bits.
  const double whole = std::floor(static_cast<double>(seconds));
  const double nanos = std::round((static_cast<double>(seconds) - whole) * 1e9);
  qormodel::Duration d{static_cast<std::uint64_t>(whole), static_cast<std::uint32_t>(nanos)};
  if (d.nanoseconds >= 1'000'000'000u) {
    d.seconds += 1;
    d.nanoseconds -= 1'000'000'000u;
  }
  return d;
}

std::uint64_t hops_for_seconds(float seconds, std::uint32_t rate, std::uint64_t hop) {
  const float x = seconds * static_cast<float>(rate) / static_cast<float>(hop);
  return saturating_from_f32<std::uint64_t>(std::round(x));
}

std::uint64_t hold_length_for_seconds(float seconds, std::uint32_t rate, std::uint64_t hop) {
  // The window is twice the hold because decide holds speech while half of it is above: 0.5 s at
  // 16000 Hz with hop 160 is 50 hops, so a window of 100, and after a full window of speech 50
  // quiet hops still count as speech.
  const std::uint64_t hops = hops_for_seconds(seconds, rate, hop);
  return std::min(saturating_mul(hops, 2), VadPostprocessor::kMaxHoldLength);
}

qormodel::Duration calculate_speech_hold_duration(std::uint64_t frames, std::uint32_t rate,
                                                  std::uint64_t hop) {
  QOR_CHECK(hop == 0 || frames <= kU64Max / hop, "hold of {} frames of {} samples", frames, hop);
  const std::uint64_t samples = frames * hop / 2;
  const auto d = duration_from_secs_f32(static_cast<float>(samples) / static_cast<float>(rate));
  QOR_CHECK(d.has_value(), "hold of {} samples at {} Hz is not a duration", samples, rate);
  return *d;
}

bool differs_beyond_tolerance(float old_value, float new_value) {
  float m = std::fmax(std::fabs(old_value), std::fabs(new_value));
  if (std::isnan(m)) m = std::fabs(old_value);
  return std::fabs(new_value - old_value) > 0x1p-18f * m;
}

void VadPostprocessor::configure(float hold_seconds, float minimum_speech_seconds, float threshold,
                                 std::uint32_t rate, std::uint64_t hop) {
  rate_ = rate;
  hop_ = hop;
  threshold_ = threshold;
  minimum_speech_frames_ = hops_for_seconds(minimum_speech_seconds, rate, hop);
  set_hold_length(hold_length_for_seconds(hold_seconds, rate, hop));
}

void VadPostprocessor::carry_over(std::uint32_t rate, std::uint64_t hop) {
  QOR_CHECK(rate_ != 0 && hop_ != 0, "carry-over of an unconfigured speech decision");
  // Both durations are worked out before rate_ and hop_ change, and from the rounded, capped hop
  // counts: 3.1 s capped to a window of 600 hops of 10 ms carries over as 3 s.
  const float minimum_seconds =
      static_cast<float>(saturating_mul(minimum_speech_frames_, hop_)) / static_cast<float>(rate_);
  const qormodel::Duration hold = calculate_speech_hold_duration(hold_length_, rate_, hop_);
  rate_ = rate;
  hop_ = hop;
  minimum_speech_frames_ = hops_for_seconds(minimum_seconds, rate, hop);
  const std::uint64_t hold_length = hold_length_for_seconds(duration_secs_f32(hold), rate, hop);
  if (hold_length != hold_length_) set_hold_length(hold_length);
  clear();
}

void VadPostprocessor::apply_parameters(float hold_seconds, float minimum_speech_seconds,
                                        float threshold) {
  const auto hold = duration_from_secs_f32(hold_seconds);
  const auto minimum = duration_from_secs_f32(minimum_speech_seconds);
  QOR_CHECK(hold.has_value() && minimum.has_value(), "detector durations {} s and {} s",
            hold_seconds, minimum_speech_seconds);
  const std::uint64_t hold_length = hold_length_for_seconds(duration_secs_f32(*hold), rate_, hop_);
  if (hold_length != hold_length_) set_hold_length(hold_length);
  // The running counter is kept; the next hop above the threshold is compared with the new
  // minimum.
  minimum_speech_frames_ = hops_for_seconds(duration_secs_f32(*minimum), rate_, hop_);
  update_threshold(threshold);
}

void VadPostprocessor::update_threshold(float threshold) {
  if (!differs_beyond_tolerance(threshold_, threshold)) return;
  threshold_ = threshold;
  clear();
}

bool VadPostprocessor::decide(float p) {
  // Avoids a modulo by zero. With an empty window the flag lands in slot 0, but the count below
  // covers no slots.
  const std::uint64_t i = hold_length_ == 0 ? 0 : (write_index_ + 1) % hold_length_;
  const bool above = p > threshold_;
  history_[i] = above;
  const auto c = static_cast<std::uint64_t>(std::count(
      history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(hold_length_), true));
  // Above the threshold only the run length decides, not the window: with a minimum of 3, the
  // first two hops after a one-hop dip give false even if enough flags are set.
  if (above) {
    if (counter_ != kU64Max) ++counter_;
    decision_ = counter_ >= minimum_speech_frames_;
  } else {
    counter_ = 0;
    decision_ = c >= half_hold_;
  }
  write_index_ = i;
  return decision_;
}

void VadPostprocessor::clear() {
  counter_ = 0;
  decision_ = false;
  history_.fill(false);
  write_index_ = 0;
}

// The length must not exceed kMaxHoldLength, since it bounds the indexes into history_. Clearing
// is needed because write_index_ may lie beyond a shorter window, and a half hold of at least 1
// keeps an empty window from reporting speech.
void VadPostprocessor::set_hold_length(std::uint64_t hold_length) {
  hold_length_ = hold_length;
  half_hold_ = std::max<std::uint64_t>(hold_length / 2, 1);
  clear();
}

}  // namespace qor
