/*
 * Turns one complex spectrum into band energies: squared magnitudes are written to a dense
 * [frames, bins] temporary, which is multiplied by the [bins, bands] matrix and optionally
 * log-compressed. The matrix is checked once at creation and held by pointer, so the forward pass
 * compares only the spectrum with it.
 */
#include "morvex/custom_layers/dfn/erb_features.hpp"

#include <cmath>

#include "morvex/custom_layers/common/checks.hpp"
#include "morvex/layers/matmul.hpp"

namespace dfn {

using morvex::TensorMut;
using qor_common::fail;

qor_common::Result<ErbFeatures> ErbFeatures::create(const morvex::Tensor& erb_matrix, bool log) {
  if (!erb_matrix.has_value() || erb_matrix.ndim() != 2)
    return fail("ErbFeatures: the ERB matrix must have two axes [bins, bands]");
  QOR_TRY(morvex::checks::matrix(erb_matrix, erb_matrix.dim(0), erb_matrix.dim(1),
                                 "ErbFeatures: ERB matrix"));
  if (erb_matrix.dim(0) == 0 || erb_matrix.dim(1) == 0)
    return fail("ErbFeatures: ERB matrix of {} bins and {} bands", erb_matrix.dim(0),
                erb_matrix.dim(1));
  return ErbFeatures(&erb_matrix, log);
}

TensorMut ErbFeatures::forward(morvex::ArenaContext& context, TensorMut spectrum) const {
  QOR_CHECK(spectrum.ndim() == 4, "spectrum of {} axes", spectrum.ndim());
  const std::uint64_t bins = spectrum.dim(2);
  const std::uint64_t frames = spectrum.dim(3);
  QOR_CHECK(bins == erb_matrix_->dim(0) && spectrum.dim(1) >= 2,
            "spectrum of {} bins for an ERB matrix of {}", bins, erb_matrix_->dim(0));
  if (frames > 0) {
    // Offset of the last imaginary value read, the furthest access of the loop below. It is
    // skipped for zero frames, where frames - 1 would wrap around; bins is at least 1 because
    // creation refuses an empty matrix.
    const std::uint64_t reach = spectrum.stride(1) + (bins - 1) * spectrum.stride(2) +
                                (frames - 1) * spectrum.stride(3);
    MORVEX_CHECK_INDEX(reach, spectrum.len());
  }

  TensorMut power = TensorMut::temporary_uninit(context, frames, bins);
  {
    const float* re = spectrum.data();
    const float* im = re + spectrum.stride(1);
    const std::uint64_t sf = spectrum.stride(2), st = spectrum.stride(3);
    float* p = power.data();
    for (std::uint64_t t = 0; t < frames; ++t) {
      for (std::uint64_t f = 0; f < bins; ++f) {
        const float r = re[f * sf + t * st], i = im[f * sf + t * st];
        p[t * bins + f] = i * i + r * r;
      }
    }
  }
  // The power copy is complete, so the spectrum can be given back before the output is allocated.
  spectrum.release();

  const std::uint64_t bands = erb_matrix_->dim(1);
  TensorMut out = TensorMut::heap_uninit(context, morvex::Dims{frames, bands});
  morvex::matmul(power, *erb_matrix_, out);
  if (log_) {
    float* y = out.data();
    // The small constant keeps the logarithm finite: zero energy gives -100 / 40 = -2.5, and an
    // energy of 1 gives about 0.
    for (std::uint64_t i = 0; i < frames * bands; ++i)
      y[i] = (std::log10(y[i] + 1e-10f) * 10.0f) / 40.0f;
  }
  // Adds the batch and channel axes, giving [1, 1, T, E].
  out.unsqueeze(0);
  out.unsqueeze(0);
  power.release();
  return out;
}

}  // namespace dfn
