/*
 * Multiplies each tap of a spectrum by its complex coefficient and sums over the taps, giving one
 * complex value per batch entry and bin. Both inputs are walked through their own strides, so
 * permuted views work without a copy, while the result is written contiguously. The furthest
 * coefficient offset is checked once before the loops, which then run unchecked.
 */
#include "morvex/custom_layers/common/complex_filter.hpp"

#include "qor-common/fatal.hpp"

namespace morvex {

namespace {

// Highest offset that extents reach through strides (every extent non-zero).
std::uint64_t reach(const Slots& extents, const Slots& strides) {
  // Extents [1, 2, 7, 5] with strides [70, 35, 5, 1] reach 0 + 35 + 30 + 4 = 69, the last of 70
  // values.
  std::uint64_t r = 0;
  for (int s = 0; s < 4; ++s) r += (extents[s] - 1) * strides[s];
  return r;
}

}  // namespace

TensorMut ComplexSpectrogramFilter::forward(ArenaContext& context, TensorMut spectrum,
                                            TensorMut coefficients) {
  QOR_CHECK(spectrum.ndim() == 4, "spectrum of {} axes", spectrum.ndim());
  QOR_CHECK(coefficients.ndim() == 4, "coefficients of {} axes", coefficients.ndim());
  const std::uint64_t m_count = spectrum.dim(0);
  const std::uint64_t bins = spectrum.dim(2);
  const std::uint64_t taps = spectrum.dim(3);
  TensorMut out = TensorMut::heap_uninit(context, Dims{m_count, 2, bins, 1});
  // The loops add onto these zeros, and an input without taps returns them as its empty sum.
  out.fill(0.0f);
  const Slots extents{m_count, spectrum.dim(1), bins, taps};
  // Must come before the reach check, where an extent of 0 would wrap in extents[s] - 1.
  if (m_count == 0 || bins == 0 || taps == 0) {
    coefficients.release();
    spectrum.release();
    return out;
  }
  QOR_CHECK(spectrum.dim(1) >= 2, "spectrum with {} planes", spectrum.dim(1));
  // Every offset of W that the loops below form is at most this reach.
  MORVEX_CHECK_INDEX(reach(extents, coefficients.strides()), coefficients.len());

  // These refer to the tensors' own strides, so both tensors are released only after the loops.
  const Slots& xs = spectrum.strides();
  const Slots& ws = coefficients.strides();
  const float* x = spectrum.data();
  const float* w = coefficients.data();
  float* o = out.data();
  for (std::uint64_t m = 0; m < m_count; ++m) {
    for (std::uint64_t f = 0; f < bins; ++f) {
      const float* xr = x + m * xs[0] + f * xs[2];
      const float* xi = xr + xs[1];
      const float* wr = w + m * ws[0] + f * ws[2];
      const float* wi = wr + ws[1];
      float re = o[(m * 2) * bins + f];
      float im = o[(m * 2 + 1) * bins + f];
      for (std::uint64_t k = 0; k < taps; ++k) {
        const float a = wr[k * ws[3]], b = wi[k * ws[3]];
        const float c = xr[k * xs[3]], d = xi[k * xs[3]];
        // With a coefficient of 1 + 2i and a spectrum value of 3 + 4i, this adds 3 - 8 = -5 to the
        // real part and 6 + 4 = 10 to the imaginary part.
        re = (a * c - b * d) + re;
        im = (b * c + a * d) + im;
      }
      o[(m * 2) * bins + f] = re;
      o[(m * 2 + 1) * bins + f] = im;
    }
  }
  coefficients.release();
  spectrum.release();
  return out;
}

}  // namespace morvex
