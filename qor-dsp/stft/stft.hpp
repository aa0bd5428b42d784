#pragma once
// Analysis windows and the virtual-rate short-time Fourier transform: the transform runs
// at the host rate with FFT, window and hop sizes scaled by host rate / model rate, so
// the bin spacing stays the model's and the first bins fall on the model's grid.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "qor-common/result.hpp"
#include "qor-dsp/fft/fft.hpp"

namespace qor_dsp {

enum class WindowKind : std::uint8_t { Hann = 0, Hamming = 1, Blackman = 2 };

// Sizes at the source (model) rate.
struct StftSettings {
  std::size_t fft_size = 0;
  std::size_t window_size = 0;
  std::size_t hop_size = 0;
  WindowKind window_kind = WindowKind::Hann;
  bool symmetric = false;
};

// fft_size values: a window of window_size samples (in 1 ..= fft_size, else fatal)
// centred in zeros, the extra zero of an odd remainder at the end. Allocates.
std::vector<float> generate_window(std::size_t fft_size, std::size_t window_size, WindowKind kind,
                                   bool symmetric);

// The conditions VirtualRateStft's constructor stops on, as an error value, so that a
// caller can refuse settings from a model file before building the transform: a zero
// rate, a host FFT size of 0 or above 2^24, a host hop outside 1 ..= host FFT size, and
// sizes whose scaling overflows 64 bits.
qor_common::Result<void> check_stft_settings(const StftSettings& settings,
                                             std::uint32_t target_rate, std::uint32_t source_rate);

class VirtualRateStft {
 public:
  // target_rate is the host rate, source_rate the model's. Allocates every buffer and
  // both plans; fatal on a zero rate, a zero host FFT size or a host hop outside
  // 1 ..= host FFT size (check_stft_settings reports these first).
  VirtualRateStft(const StftSettings& settings, std::uint32_t target_rate,
                  std::uint32_t source_rate);

  VirtualRateStft(VirtualRateStft&&) noexcept = default;
  VirtualRateStft& operator=(VirtualRateStft&&) noexcept = default;
  VirtualRateStft(const VirtualRateStft&) = delete;
  VirtualRateStft& operator=(const VirtualRateStft&) = delete;

  // One hop of hop_size() host-rate samples in, spectrum_size() model bins out.
  // audio path: allocates nothing, takes no lock
  void forward(std::span<const float> input, std::span<Complex> output);

  // spectrum_size() model bins in, one hop of hop_size() host-rate samples out, by
  // weighted overlap-add.
  // audio path: allocates nothing, takes no lock
  void inverse(std::span<const Complex> spectrum, std::span<float> output);

  // Zeroes the frame and the overlap buffer; windows, plans and sizes stay.
  // audio path: allocates nothing, takes no lock
  void reset();

  // Host-rate sizes.
  std::size_t fft_size() const { return fft_size_; }
  std::size_t hop_size() const { return hop_size_; }
  std::size_t window_size() const { return window_size_; }
  std::size_t freq_bins() const { return freq_bins_; }
  // Bins the model sees: source fft_size / 2 + 1.
  std::size_t spectrum_size() const { return spectrum_size_; }
  std::size_t copied_bins() const { return copied_bins_; }
  float forward_scale() const { return forward_scale_; }
  float inverse_scale() const { return inverse_scale_; }
  std::span<const float> analysis_window() const { return analysis_window_; }
  std::span<const float> synthesis_weights() const { return synthesis_window_; }

 private:
  std::size_t fft_size_ = 0;
  std::size_t hop_size_ = 0;
  std::size_t window_size_ = 0;
  std::size_t freq_bins_ = 0;
  std::size_t spectrum_size_ = 0;
  std::size_t copied_bins_ = 0;
  float forward_scale_ = 1.0f;
  float inverse_scale_ = 1.0f;

  // Analysis half.
  std::vector<float> analysis_window_;
  std::shared_ptr<const RealForwardFft> forward_plan_;
  std::vector<float> frame_;  // the last fft_size input samples, oldest first
  std::vector<float> forward_input_;
  std::vector<Complex> forward_scratch_;
  std::vector<Complex> host_spectrum_;

  // Synthesis half.
  std::vector<float> synthesis_window_;
  std::shared_ptr<const RealInverseFft> inverse_plan_;
  std::vector<float> overlap_;  // fft_size - hop_size samples not yet emitted
  std::vector<Complex> inverse_input_;
  std::vector<float> inverse_output_;
  std::vector<Complex> inverse_scratch_;
};

}  // namespace qor_dsp
