#pragma once
// The rolling spectrum window of the enhancement and voice-activity runners: the last
// `frames` frames, 2 x bins x frames f32. Plane 0 holds real parts, plane 1 imaginary
// parts; within a plane bin i owns `frames` consecutive values, oldest first. Element
// (plane c, bin i, frame t) is at c x bins x frames + i x frames + t.

#include <complex>
#include <cstdint>
#include <cstring>

#include "morvex/tensor/tensor.hpp"
#include "qor-common/fatal.hpp"

namespace model_runner {

// Moves every bin's history one frame towards the start and stores the frame as the
// newest value; bins at and beyond `count` keep their history.
// audio path: allocates nothing, takes no lock
inline void shift_in_frame(float* window, std::uint64_t bins, std::uint64_t frames,
                           const std::complex<float>* frame, std::uint64_t count) {
  QOR_CHECK(count <= bins, "a frame of {} bins for a window of {} bins", count, bins);
  QOR_CHECK(frames > 0, "a rolling window of 0 frames");
  float* planes[2] = {window, window + bins * frames};
  for (int c = 0; c < 2; ++c) {
    float* plane = planes[c];
    for (std::uint64_t i = 0; i < count; ++i) {
      float* history = plane + i * frames;
      std::memmove(history, history + 1, (frames - 1) * sizeof(float));
      history[frames - 1] = c == 0 ? frame[i].real() : frame[i].imag();
    }
  }
}

// Writes bins 0 .. count - 1 of a network's output [1, 2, bins, 1] into the frame, each
// element addressed through the output's strides and checked against its values.
// audio path: allocates nothing, takes no lock
inline void write_back(const morvex::TensorRecord& y, std::complex<float>* frame,
                       std::uint64_t count) {
  const std::uint64_t s1 = y.stride(1);
  const std::uint64_t s2 = y.stride(2);
  const std::uint64_t limit = y.numel() < y.len() ? y.numel() : y.len();
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t re = i * s2;
    const std::uint64_t im = s1 + i * s2;
    MORVEX_CHECK_INDEX(re, limit);
    MORVEX_CHECK_INDEX(im, limit);
    frame[i] = {y.data()[re], y.data()[im]};
  }
}

// A borrowed view [1, 2, bins, frames] over the window (2 x bins x frames values).
// audio path: allocates nothing, takes no lock
inline morvex::TensorMut window_view(float* window, std::uint64_t bins, std::uint64_t frames) {
  return morvex::TensorMut::from_slice(window, 2 * bins * frames, {1, 2, bins, frames});
}

}  // namespace model_runner
