/*
 * Scales the model's transform sizes to the host rate, builds the windows and runs both halves of
 * each hop. host_sizes holds the size rules for check_stft_settings and the constructor alike, so
 * the two refuse the same settings. forward slides a hop into frame_, transforms it and fits the
 * bins to the model's count; inverse fits them back, transforms and overlap-adds through overlap_.
 * Those two buffers carry history from hop to hop, so an object follows one continuous signal
 * until reset.
 */
#include "qor-dsp/stft/stft.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qor-common/fatal.hpp"

namespace qor_dsp {
namespace {

constexpr std::size_t kMaxHostFftSize = std::size_t{1} << 24;

struct HostSizes {
  std::size_t fft_size;
  std::size_t window_size;
  std::size_t hop_size;
};

// floor(size * t / s) in 64-bit integers; a product that does not fit is refused rather
// than wrapped.
bool scale_size(std::size_t size, std::uint64_t t, std::uint64_t s, std::size_t& out) {
  const std::uint64_t v = size;
  // The zero test guards the division. s must be nonzero, which host_sizes checks before it calls
  // here.
  if (t != 0 && v > std::numeric_limits<std::uint64_t>::max() / t) return false;
  out = static_cast<std::size_t>(v * t / s);
  return true;
}

// Applies the checks in dependency order: rates before dividing by them, then the FFT size, which
// bounds both window and hop. Rounding down can break a rule the model sizes met: a hop of 1 at
// 8000 Hz for a 16000 Hz model becomes 0 and is refused.
qor_common::Result<HostSizes> host_sizes(const StftSettings& st, std::uint32_t target_rate,
                                         std::uint32_t source_rate) {
  if (target_rate == 0 || source_rate == 0) return qor_common::fail("sample rates must be > 0");
  HostSizes h{};
  if (!scale_size(st.fft_size, target_rate, source_rate, h.fft_size) ||
      !scale_size(st.window_size, target_rate, source_rate, h.window_size) ||
      !scale_size(st.hop_size, target_rate, source_rate, h.hop_size)) {
    return qor_common::fail("STFT sizes {}, {}, {} overflow at {} Hz", st.fft_size, st.window_size,
                            st.hop_size, target_rate);
  }
  if (h.fft_size < 1) return qor_common::fail("fft_size must be > 0");
  // Sizes come from model files: one that could only end in a failed allocation is
  // refused here instead.
  if (h.fft_size > kMaxHostFftSize) {
    return qor_common::fail("fft_size {} at {} Hz exceeds the largest transform ({})", h.fft_size,
                            target_rate, kMaxHostFftSize);
  }
  // A window rounded down to 0 is raised to one sample rather than refused. std::clamp needs its
  // lower bound not to exceed the upper, so fft_size must already be known to be at least 1.
  h.window_size = std::clamp<std::size_t>(h.window_size, 1, h.fft_size);
  if (h.hop_size < 1 || h.hop_size > h.fft_size) {
    return qor_common::fail("hop_size must be in [1, fft_size]");
  }
  return h;
}

}  // namespace

std::vector<float> generate_window(std::size_t fft_size, std::size_t window_size, WindowKind kind,
                                   bool symmetric) {
  if (window_size < 1 || window_size > fft_size) {
    QOR_FATAL("window_size must be in [1, fft_size]");
  }
  std::vector<float> out(fft_size, 0.0f);
  const std::size_t offset = (fft_size - window_size) / 2;
  // Handled apart because the symmetric divisor below would be 0.
  if (window_size == 1) {
    out[offset] = 1.0f;
    return out;
  }
  // A symmetric window reaches its end value on the last sample; a periodic one would reach it one
  // sample later. For Hann of 4 that gives 0, 0.75, 0.75, 0 against 0, 0.5, 1, 0.5.
  const float d = static_cast<float>(symmetric ? window_size - 1 : window_size);
  for (std::size_t i = 0; i < window_size; ++i) {
    const float a = (static_cast<float>(i) * 6.2831855f) / d;
    float w = 0.0f;
    switch (kind) {
      case WindowKind::Hann:
        w = 0.5f - 0.5f * std::cos(a);
        break;
      case WindowKind::Hamming:
        w = 0.54f - 0.46f * std::cos(a);
        break;
      case WindowKind::Blackman:
        w = 0.42f - 0.5f * std::cos(a) + 0.08f * std::cos(a + a);
        break;
    }
    out[offset + i] = w;
  }
  return out;
}

qor_common::Result<void> check_stft_settings(const StftSettings& settings,
                                             std::uint32_t target_rate, std::uint32_t source_rate) {
  auto h = host_sizes(settings, target_rate, source_rate);
  if (!h.ok()) return qor_common::unexpected(h.error());
  return {};
}

VirtualRateStft::VirtualRateStft(const StftSettings& settings, std::uint32_t target_rate,
                                 std::uint32_t source_rate) {
  auto sizes = host_sizes(settings, target_rate, source_rate);
  if (!sizes.ok()) QOR_FATAL("{}", sizes.error().message);
  fft_size_ = sizes.value().fft_size;
  window_size_ = sizes.value().window_size;
  hop_size_ = sizes.value().hop_size;
  freq_bins_ = fft_size_ / 2 + 1;

  analysis_window_ =
      generate_window(fft_size_, window_size_, settings.window_kind, settings.symmetric);
  forward_plan_ = real_forward_plan(fft_size_);
  frame_.assign(fft_size_, 0.0f);
  forward_input_.assign(fft_size_, 0.0f);
  forward_scratch_.assign(forward_plan_->scratch_size(), Complex{});

  // Synthesis weights: the window divided by the summed squared window of its hop phase
  // and by fft_size, so that overlap-add of unnormalised inverse frames restores the
  // input wherever that sum is not negligible.
  std::vector<float> w =
      generate_window(fft_size_, window_size_, settings.window_kind, settings.symmetric);
  if (hop_size_ > w.size()) QOR_FATAL("assertion failed: hop_size <= window.len()");
  std::vector<float> o(hop_size_, 0.0f);
  // Output samples with the same i % hop_size_ are covered by the same window positions, so one
  // sum per phase is enough. Hann of 4 with hop 2 gives sums 1 and 0.5, so weight 1 becomes 0.5 /
  // 0.5 / 4 = 0.25.
  for (std::size_t i = 0; i < fft_size_; ++i) o[i % hop_size_] += w[i] * w[i];
  const float inv_n = 1.0f / static_cast<float>(fft_size_);
  synthesis_window_.resize(fft_size_);
  for (std::size_t i = 0; i < fft_size_; ++i) {
    const float norm = o[i % hop_size_];
    // A phase the window barely covers gets weight 0 instead of a huge quotient; a one-sample
    // window leaves every phase but one like that.
    synthesis_window_[i] = (norm > 1e-10f ? w[i] / norm : 0.0f) * inv_n;
  }

  inverse_plan_ = real_inverse_plan(fft_size_);
  inverse_input_.assign(freq_bins_, Complex{});
  inverse_output_.assign(fft_size_, 0.0f);
  inverse_scratch_.assign(inverse_plan_->scratch_size(), Complex{});
  overlap_.assign(fft_size_ - hop_size_, 0.0f);

  host_spectrum_.assign(freq_bins_, Complex{});
  spectrum_size_ = settings.fft_size / 2 + 1;
  copied_bins_ = std::min(freq_bins_, spectrum_size_);
  // The unnormalised transform grows with its length, so bins are scaled to the level of the
  // model's size: 320 / 960 for a 320-point model at three times its rate. inverse_scale_ undoes
  // this.
  forward_scale_ = static_cast<float>(settings.fft_size) / static_cast<float>(fft_size_);
  inverse_scale_ = static_cast<float>(fft_size_) / static_cast<float>(settings.fft_size);
}

void VirtualRateStft::forward(std::span<const float> input, std::span<Complex> output) {
  if (input.size() != hop_size_) QOR_FATAL("input must be exactly hop_size ({})", hop_size_);
  if (output.size() != spectrum_size_) {
    QOR_FATAL("spectrum must be exactly spectrum_size ({})", spectrum_size_);
  }
  const std::size_t keep = fft_size_ - hop_size_;
  // Shifts the frame left by one hop; std::copy permits this overlap because the destination
  // starts before the source.
  std::copy(frame_.begin() + static_cast<std::ptrdiff_t>(hop_size_), frame_.end(), frame_.begin());
  std::copy(input.begin(), input.end(), frame_.begin() + static_cast<std::ptrdiff_t>(keep));
  // Windowing goes into a separate buffer so that frame_ stays unwindowed for the later hops that
  // reuse its samples.
  for (std::size_t i = 0; i < fft_size_; ++i) forward_input_[i] = frame_[i] * analysis_window_[i];
  if (host_spectrum_.size() != freq_bins_) QOR_FATAL("output must be exactly freq_bins");
  forward_plan_->execute(forward_input_, host_spectrum_, forward_scratch_);
  for (std::size_t k = 0; k < copied_bins_; ++k) {
    output[k] = Complex(host_spectrum_[k].real() * forward_scale_,
                        host_spectrum_[k].imag() * forward_scale_);
  }
  // When the host rate is below the model's, the model's upper bins have no host counterpart and
  // read as silence.
  for (std::size_t k = copied_bins_; k < spectrum_size_; ++k) output[k] = Complex{};
}

void VirtualRateStft::inverse(std::span<const Complex> spectrum, std::span<float> output) {
  if (spectrum.size() != spectrum_size_) {
    QOR_FATAL("spectrum must be exactly spectrum_size ({})", spectrum_size_);
  }
  if (output.size() != hop_size_) QOR_FATAL("output must be exactly hop_size ({})", hop_size_);
  if (inverse_input_.size() != freq_bins_) QOR_FATAL("input must be exactly freq_bins");
  // The scaled model bins go straight into the transform's input; the host bins beyond
  // the model's band stay zero.
  for (std::size_t k = 0; k < copied_bins_; ++k) {
    inverse_input_[k] =
        Complex(spectrum[k].real() * inverse_scale_, spectrum[k].imag() * inverse_scale_);
  }
  for (std::size_t k = copied_bins_; k < freq_bins_; ++k) inverse_input_[k] = Complex{};
  // The DC bin of a real signal is real, so any imaginary part the model produced there is
  // dropped.
  inverse_input_[0].imag(0.0f);
  inverse_input_[freq_bins_ - 1].imag(0.0f);
  inverse_plan_->execute(inverse_input_, inverse_output_, inverse_scratch_);
  for (std::size_t i = 0; i < fft_size_; ++i) inverse_output_[i] *= synthesis_window_[i];
  const std::size_t tail = fft_size_ - hop_size_;
  // Adds what earlier frames left for these samples. The first hop is then complete and goes out;
  // the remaining tail replaces overlap_ and waits for later frames. With hop equal to the FFT
  // size the tail is empty.
  for (std::size_t i = 0; i < tail; ++i) inverse_output_[i] += overlap_[i];
  std::copy(inverse_output_.begin(),
            inverse_output_.begin() + static_cast<std::ptrdiff_t>(hop_size_), output.begin());
  std::copy(inverse_output_.begin() + static_cast<std::ptrdiff_t>(hop_size_), inverse_output_.end(),
            overlap_.begin());
}

// Clears the input history and the pending output together; leaving either would let old samples
// leak into the next hops.
void VirtualRateStft::reset() {
  std::fill(frame_.begin(), frame_.end(), 0.0f);
  std::fill(overlap_.begin(), overlap_.end(), 0.0f);
}

}  // namespace qor_dsp
