#include "qor-dsp/fft/fft.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <utility>

#include "qor-common/fatal.hpp"

namespace qor_dsp {
namespace {

// The butterflies and their helpers must melt into the pass loops: a call per value
// (or an array of outputs left in memory) costs more than the arithmetic.
#define QOR_FFT_INLINE inline __attribute__((always_inline))

// std::complex's operator* checks for infinities and NaNs through a library call; the
// transforms only need the plain product.
QOR_FFT_INLINE Complex mul(Complex a, Complex b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
QOR_FFT_INLINE Complex conj_mul(Complex a, Complex b) {  // conj(a * b)
  return {a.real() * b.real() - a.imag() * b.imag(), -(a.real() * b.imag() + a.imag() * b.real())};
}

// Four complex values in one vector, so that a pass over interleaved sequences handles
// four of them at once; the same butterfly code runs on Complex for the remainder.
// The vector type never crosses this file, so its argument-passing ABI does not matter
// on targets without 256-bit registers.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
typedef float Float8 __attribute__((vector_size(32)));
struct Quad {
  Float8 v;
};
QOR_FFT_INLINE Quad operator+(Quad a, Quad b) {
  return {a.v + b.v};
}
QOR_FFT_INLINE Quad operator-(Quad a, Quad b) {
  return {a.v - b.v};
}
QOR_FFT_INLINE Quad operator*(float s, Quad a) {
  return {s * a.v};
}
QOR_FFT_INLINE Quad& operator+=(Quad& a, Quad b) {
  a.v += b.v;
  return a;
}
QOR_FFT_INLINE Float8 swap_pairs(Float8 v) {
  return __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6);
}

template <class T>
QOR_FFT_INLINE T load(const Complex* p);
template <>
QOR_FFT_INLINE Complex load<Complex>(const Complex* p) {
  return *p;
}
template <>
QOR_FFT_INLINE Quad load<Quad>(const Complex* p) {
  Quad q;
  std::memcpy(&q.v, p, sizeof q.v);
  return q;
}
QOR_FFT_INLINE void store(Complex* p, Complex v) {
  *p = v;
}
QOR_FFT_INLINE void store(Complex* p, Quad v) {
  std::memcpy(static_cast<void*>(p), &v.v, sizeof v.v);
}

template <class T>
QOR_FFT_INLINE T zero();
template <>
QOR_FFT_INLINE Complex zero<Complex>() {
  return {0.0f, 0.0f};
}
template <>
QOR_FFT_INLINE Quad zero<Quad>() {
  return {Float8{}};
}

QOR_FFT_INLINE Complex twiddle(Complex b, Complex w) {
  return mul(b, w);
}
QOR_FFT_INLINE Quad twiddle(Quad b, Complex w) {
  const float r = w.real();
  const float i = w.imag();
  return {b.v * Float8{r, r, r, r, r, r, r, r} +
          swap_pairs(b.v) * Float8{-i, i, -i, i, -i, i, -i, i}};
}

// sigma * i * z, with sigma = -1 for the forward and +1 for the inverse direction.
template <bool Inv>
QOR_FFT_INLINE Complex rot(Complex z) {
  if constexpr (Inv) {
    return {-z.imag(), z.real()};
  } else {
    return {z.imag(), -z.real()};
  }
}
template <bool Inv>
QOR_FFT_INLINE Quad rot(Quad z) {
  if constexpr (Inv) {
    return {swap_pairs(z.v) * Float8{-1, 1, -1, 1, -1, 1, -1, 1}};
  } else {
    return {swap_pairs(z.v) * Float8{1, -1, 1, -1, 1, -1, 1, -1}};
  }
}

// Twiddles are computed in double from an exactly reduced angle, then rounded once.
Complex unit(std::uint64_t num, std::uint64_t den, bool inverse) {
  const double a =
      2.0 * std::numbers::pi * static_cast<double>(num % den) / static_cast<double>(den);
  return {static_cast<float>(std::cos(a)),
          static_cast<float>(inverse ? std::sin(a) : -std::sin(a))};
}

// Butterflies: compute(x, xs, b) sets b[k] = DFT_P(x[r * xs])[k]; run() then writes
// y[k * ys] = b[k] * w[k - 1] (no twiddle when w is null).
template <class T>
QOR_FFT_INLINE void put(Complex* y, T b, const Complex* w) {
  store(y, w ? twiddle(b, *w) : b);
}

template <class T, std::size_t... K>
QOR_FFT_INLINE void emit(Complex* y, std::size_t ys, const T* b, const Complex* w,
                         std::index_sequence<K...>) {
  store(y, b[0]);
  if (w) {
    (store(y + (K + 1) * ys, twiddle(b[K + 1], w[K])), ...);
  } else {
    (store(y + (K + 1) * ys, b[K + 1]), ...);
  }
}

template <class Derived, std::size_t Radix>
struct FixedRadix {
  static constexpr std::size_t P = Radix;
  template <class T>
  QOR_FFT_INLINE static void run(const Complex* x, std::size_t xs, Complex* y, std::size_t ys,
                                 const Complex* w) {
    T b[P];
    Derived::template compute<T>([=](std::size_t r) { return load<T>(x + r * xs); }, b);
    emit(y, ys, b, w, std::make_index_sequence<P - 1>{});
  }
};

template <bool Inv>
struct Radix2 : FixedRadix<Radix2<Inv>, 2> {
  template <class T, class Load>
  QOR_FFT_INLINE static void compute(Load ld, T* b) {
    const T a0 = ld(0);
    const T a1 = ld(1);
    b[0] = a0 + a1;
    b[1] = a0 - a1;
  }
};

template <bool Inv>
struct Radix3 : FixedRadix<Radix3<Inv>, 3> {
  template <class T, class Load>
  QOR_FFT_INLINE static void compute(Load ld, T* b) {
    constexpr float kS = 0.866025403784438647f;  // sin(2 pi / 3)
    const T a0 = ld(0);
    const T a1 = ld(1);
    const T a2 = ld(2);
    const T s = a1 + a2;
    const T m = a0 - 0.5f * s;
    const T r = kS * rot<Inv>(a1 - a2);
    b[0] = a0 + s;
    b[1] = m + r;
    b[2] = m - r;
  }
};

template <bool Inv>
struct Radix4 : FixedRadix<Radix4<Inv>, 4> {
  template <class T, class Load>
  QOR_FFT_INLINE static void compute(Load ld, T* b) {
    const T a0 = ld(0);
    const T a1 = ld(1);
    const T a2 = ld(2);
    const T a3 = ld(3);
    const T s02 = a0 + a2;
    const T d02 = a0 - a2;
    const T s13 = a1 + a3;
    const T r13 = rot<Inv>(a1 - a3);
    b[0] = s02 + s13;
    b[1] = d02 + r13;
    b[2] = s02 - s13;
    b[3] = d02 - r13;
  }
};

template <bool Inv>
struct Radix5 : FixedRadix<Radix5<Inv>, 5> {
  template <class T, class Load>
  QOR_FFT_INLINE static void compute(Load ld, T* b) {
    constexpr float kC1 = 0.309016994374947424f;   // cos(2 pi / 5)
    constexpr float kC2 = -0.809016994374947424f;  // cos(4 pi / 5)
    constexpr float kS1 = 0.951056516295153572f;   // sin(2 pi / 5)
    constexpr float kS2 = 0.587785252292473129f;   // sin(4 pi / 5)
    const T a0 = ld(0);
    const T a1 = ld(1);
    const T a2 = ld(2);
    const T a3 = ld(3);
    const T a4 = ld(4);
    const T u1 = a1 + a4;
    const T u2 = a2 + a3;
    const T v1 = a1 - a4;
    const T v2 = a2 - a3;
    const T c1 = a0 + kC1 * u1 + kC2 * u2;
    const T c2 = a0 + kC2 * u1 + kC1 * u2;
    const T r1 = rot<Inv>(kS1 * v1 + kS2 * v2);
    const T r2 = rot<Inv>(kS2 * v1 - kS1 * v2);
    b[0] = a0 + u1 + u2;
    b[1] = c1 + r1;
    b[4] = c1 - r1;
    b[2] = c2 + r2;
    b[3] = c2 - r2;
  }
};

template <bool Inv>
struct Radix7 : FixedRadix<Radix7<Inv>, 7> {
  template <class T, class Load>
  QOR_FFT_INLINE static void compute(Load ld, T* b) {
    constexpr float kC1 = 0.623489801858733530f;   // cos(2 pi / 7)
    constexpr float kC2 = -0.222520933956314404f;  // cos(4 pi / 7)
    constexpr float kC3 = -0.900968867902419126f;  // cos(6 pi / 7)
    constexpr float kS1 = 0.781831482468029809f;   // sin(2 pi / 7)
    constexpr float kS2 = 0.974927912181823608f;   // sin(4 pi / 7)
    constexpr float kS3 = 0.433883739117558120f;   // sin(6 pi / 7)
    const T a0 = ld(0);
    const T a1 = ld(1);
    const T a2 = ld(2);
    const T a3 = ld(3);
    const T a4 = ld(4);
    const T a5 = ld(5);
    const T a6 = ld(6);
    const T u1 = a1 + a6, v1 = a1 - a6;
    const T u2 = a2 + a5, v2 = a2 - a5;
    const T u3 = a3 + a4, v3 = a3 - a4;
    const T c1 = a0 + kC1 * u1 + kC2 * u2 + kC3 * u3;
    const T c2 = a0 + kC2 * u1 + kC3 * u2 + kC1 * u3;
    const T c3 = a0 + kC3 * u1 + kC1 * u2 + kC2 * u3;
    const T r1 = rot<Inv>(kS1 * v1 + kS2 * v2 + kS3 * v3);
    const T r2 = rot<Inv>(kS2 * v1 - kS3 * v2 - kS1 * v3);
    const T r3 = rot<Inv>(kS3 * v1 - kS1 * v2 + kS2 * v3);
    b[0] = a0 + u1 + u2 + u3;
    b[1] = c1 + r1;
    b[6] = c1 - r1;
    b[2] = c2 + r2;
    b[5] = c2 - r2;
    b[3] = c3 + r3;
    b[4] = c3 - r3;
  }
};

// Four twiddles at once (one per lane).
QOR_FFT_INLINE Quad twiddle4(Quad b, Quad w) {
  const Float8 wr = __builtin_shufflevector(w.v, w.v, 0, 0, 2, 2, 4, 4, 6, 6);
  const Float8 wi = __builtin_shufflevector(w.v, w.v, 1, 1, 3, 3, 5, 5, 7, 7);
  return {b.v * wr + swap_pairs(b.v) * wi * Float8{-1, 1, -1, 1, -1, 1, -1, 1}};
}

QOR_FFT_INLINE Quad reversed(Quad a) {
  return {__builtin_shufflevector(a.v, a.v, 6, 7, 4, 5, 2, 3, 0, 1)};
}
QOR_FFT_INLINE Quad conj(Quad a) {
  return {a.v * Float8{1, -1, 1, -1, 1, -1, 1, -1}};
}

// b[k] holds output k of four consecutive columns; write them column by column.
template <std::size_t P>
QOR_FFT_INLINE void store_columns(Complex* y, const Quad* b) {
  if constexpr (P == 2) {
    store(y, Quad{__builtin_shufflevector(b[0].v, b[1].v, 0, 1, 8, 9, 2, 3, 10, 11)});
    store(y + 4, Quad{__builtin_shufflevector(b[0].v, b[1].v, 4, 5, 12, 13, 6, 7, 14, 15)});
  } else if constexpr (P == 4) {
    const Float8 t0 = __builtin_shufflevector(b[0].v, b[1].v, 0, 1, 8, 9, 4, 5, 12, 13);
    const Float8 t1 = __builtin_shufflevector(b[0].v, b[1].v, 2, 3, 10, 11, 6, 7, 14, 15);
    const Float8 t2 = __builtin_shufflevector(b[2].v, b[3].v, 0, 1, 8, 9, 4, 5, 12, 13);
    const Float8 t3 = __builtin_shufflevector(b[2].v, b[3].v, 2, 3, 10, 11, 6, 7, 14, 15);
    store(y, Quad{__builtin_shufflevector(t0, t2, 0, 1, 2, 3, 8, 9, 10, 11)});
    store(y + 4, Quad{__builtin_shufflevector(t1, t3, 0, 1, 2, 3, 8, 9, 10, 11)});
    store(y + 8, Quad{__builtin_shufflevector(t0, t2, 4, 5, 6, 7, 12, 13, 14, 15)});
    store(y + 12, Quad{__builtin_shufflevector(t1, t3, 4, 5, 6, 7, 12, 13, 14, 15)});
  } else {
    Complex tmp[4 * P];
    for (std::size_t k = 0; k < P; ++k) store(tmp + 4 * k, b[k]);
    for (std::size_t c = 0; c < 4; ++c) {
      for (std::size_t k = 0; k < P; ++k) y[P * c + k] = tmp[4 * k + c];
    }
  }
}

template <class T, std::size_t... K>
QOR_FFT_INLINE void twiddle_columns(T* b, const Complex* twt, std::size_t m,
                                    std::index_sequence<K...>) {
  ((b[K + 1] = twiddle4(b[K + 1], load<Quad>(twt + K * m))), ...);
}

// The first pass (a single sequence): four columns j at a time, with the twiddles laid
// out by output (twt[(k - 1) * m + j]) so that they load as vectors.
template <class Bfly>
void stage_first(const Complex* x, Complex* y, std::size_t m, const Complex* tw,
                 const Complex* twt) {
  constexpr std::size_t P = Bfly::P;
  std::size_t j = 0;
  for (; j + 4 <= m; j += 4) {
    Quad b[P];
    Bfly::template compute<Quad>([=](std::size_t r) { return load<Quad>(x + j + r * m); }, b);
    twiddle_columns(b, twt + j, m, std::make_index_sequence<P - 1>{});
    store_columns<P>(y + P * j, b);
  }
  for (; j < m; ++j) {
    Bfly::template run<Complex>(x + j, m, y + P * j, 1, j == 0 ? nullptr : tw + j * (P - 1));
  }
}

QOR_FFT_INLINE Quad gather(const Complex* p, std::size_t stride) {
  const Complex a = p[0], b = p[stride], c = p[2 * stride], d = p[3 * stride];
  return {Float8{a.real(), a.imag(), b.real(), b.imag(), c.real(), c.imag(), d.real(), d.imag()}};
}

QOR_FFT_INLINE void scatter(Complex* p, std::size_t stride, Quad v) {
  p[0] = Complex(v.v[0], v.v[1]);
  p[stride] = Complex(v.v[2], v.v[3]);
  p[2 * stride] = Complex(v.v[4], v.v[5]);
  p[3 * stride] = Complex(v.v[6], v.v[7]);
}

template <std::size_t... K>
QOR_FFT_INLINE void scatter_outputs(Complex* y, std::size_t ys, std::size_t stride, const Quad* b,
                                    std::index_sequence<K...>) {
  (scatter(y + K * ys, stride, b[K]), ...);
}

// A later pass: four sequences at a time while they last; the up to three left over
// then go four columns at a time, gathered with the sequences' stride.
template <class Bfly>
void stage_fixed(const Complex* x, Complex* y, std::size_t s, std::size_t m, const Complex* tw,
                 const Complex* twt) {
  constexpr std::size_t P = Bfly::P;
  const std::size_t xs = s * m;
  const std::size_t grouped = s / 4 * 4;
  if (grouped > 0) {
    for (std::size_t j = 0; j < m; ++j) {
      const Complex* w = j == 0 ? nullptr : tw + j * (P - 1);
      const Complex* xi = x + s * j;
      Complex* yo = y + s * P * j;
      for (std::size_t q = 0; q < grouped; q += 4) {
        Bfly::template run<Quad>(xi + q, xs, yo + q, s, w);
      }
    }
  }
  for (std::size_t q = grouped; q < s; ++q) {
    std::size_t j = 0;
    for (; j + 4 <= m; j += 4) {
      Quad b[P];
      const Complex* xi = x + q + s * j;
      Bfly::template compute<Quad>([=](std::size_t r) { return gather(xi + r * xs, s); }, b);
      twiddle_columns(b, twt + j, m, std::make_index_sequence<P - 1>{});
      scatter_outputs(y + q + s * P * j, s, s * P, b, std::make_index_sequence<P>{});
    }
    for (; j < m; ++j) {
      Bfly::template run<Complex>(x + q + s * j, xs, y + q + s * P * j, s,
                                  j == 0 ? nullptr : tw + j * (P - 1));
    }
  }
}

template <class Bfly>
void stage_fixed_or_first(const Complex* x, Complex* y, std::size_t s, std::size_t m,
                          const Complex* tw, const Complex* twt) {
  if (s == 1 && m > 1) {
    stage_first<Bfly>(x, y, m, tw, twt);
  } else {
    stage_fixed<Bfly>(x, y, s, m, tw, twt);
  }
}

// Any odd prime p <= kMaxGenericRadix, pairing r with p - r; cs holds cos(2 pi t / p)
// for t < p followed by sin(2 pi t / p).
template <bool Inv>
struct RadixGeneric {
  template <class T>
  static void run(const Complex* x, std::size_t xs, Complex* y, std::size_t ys, const Complex* w,
                  std::size_t p, const float* cs) {
    constexpr std::size_t kHalf = ComplexFft::kMaxGenericRadix / 2;
    const float* cosv = cs;
    const float* sinv = cs + p;
    const std::size_t h = p / 2;
    T u[kHalf + 1];
    T v[kHalf + 1];
    const T a0 = load<T>(x);
    T sum = a0;
    for (std::size_t r = 1; r <= h; ++r) {
      const T lo = load<T>(x + xs * r);
      const T hi = load<T>(x + xs * (p - r));
      u[r] = lo + hi;
      v[r] = lo - hi;
      sum += u[r];
    }
    store(y, sum);
    for (std::size_t k = 1; k <= h; ++k) {
      T re = a0;
      T im = zero<T>();
      std::size_t t = 0;
      for (std::size_t r = 1; r <= h; ++r) {
        t += k;
        if (t >= p) t -= p;
        re += cosv[t] * u[r];
        im += sinv[t] * v[r];
      }
      const T ri = rot<Inv>(im);
      put(y + ys * k, re + ri, w ? w + (k - 1) : w);
      put(y + ys * (p - k), re - ri, w ? w + (p - k - 1) : w);
    }
  }
};

// One Stockham pass: x holds s interleaved sequences of length p * m; the pass applies
// one radix-p decimation-in-frequency step and leaves s * p sequences of length m in y.
// Sequences are taken four at a time where s allows.
template <class Bfly, class... Extra>
void stage(const Complex* x, Complex* y, std::size_t p, std::size_t s, std::size_t m,
           const Complex* tw, Extra... extra) {
  const std::size_t xs = s * m;
  for (std::size_t j = 0; j < m; ++j) {
    // The first column's twiddles are all 1 (and a last pass has no other column).
    const Complex* w = j == 0 ? nullptr : tw + j * (p - 1);
    const Complex* xi = x + s * j;
    Complex* yo = y + s * p * j;
    std::size_t q = 0;
    for (; q + 4 <= s; q += 4) Bfly::template run<Quad>(xi + q, xs, yo + q, s, w, extra...);
    for (; q < s; ++q) Bfly::template run<Complex>(xi + q, xs, yo + q, s, w, extra...);
  }
}

// Smallest length >= n whose only prime factors are 2, 3 and 5.
std::size_t smooth_at_least(std::size_t n) {
  for (std::size_t c = n;; ++c) {
    std::size_t r = c;
    for (std::size_t f : {2u, 3u, 5u})
      while (r % f == 0) r /= f;
    if (r == 1) return c;
  }
}

// Radices in pass order: fours first, then twos, threes, fives and odd primes;
// needs_bluestein tells that a prime factor is too large for a generic pass.
std::vector<std::size_t> factorize(std::size_t n, bool& needs_bluestein) {
  std::vector<std::size_t> f;
  needs_bluestein = false;
  while (n % 4 == 0) {
    f.push_back(4);
    n /= 4;
  }
  for (std::size_t p : {2u, 3u, 5u}) {
    while (n % p == 0) {
      f.push_back(p);
      n /= p;
    }
  }
  for (std::size_t p = 7; p * p <= n; p += 2) {
    while (n % p == 0) {
      f.push_back(p);
      n /= p;
    }
  }
  if (n > 1) f.push_back(n);
  for (std::size_t p : f) {
    if (p > ComplexFft::kMaxGenericRadix) needs_bluestein = true;
  }
  return f;
}

}  // namespace

// Chirp convolution: X[t] = c[t] * sum_j (x[j] c[j]) conj(c[t - j]), c[k] = exp(sigma i pi k^2 /
// n), evaluated as a circular convolution of length M on a smooth length. With inputs
// j < J and outputs t < T, the differences t - j span J + T - 1 values, so M >= J + T - 1
// keeps them apart (2n - 1 for the full transform).
struct ComplexFft::Bluestein {
  std::size_t inputs = 0;
  std::size_t outputs = 0;
  std::size_t m = 0;
  ComplexFft inner;
  std::vector<Complex> chirp;   // c[k], k < max(inputs, outputs)
  std::vector<Complex> kernel;  // DFT_M of conj(c[|i|]) at i mod M, divided by M

  Bluestein(std::size_t n, bool inverse, std::size_t in_count, std::size_t out_count)
      : inputs(in_count),
        outputs(out_count),
        m(smooth_at_least(in_count + out_count - 1)),
        inner(m, FftDirection::Forward) {
    const std::size_t len = std::max(inputs, outputs);
    chirp.resize(len);
    const std::uint64_t two_n = 2 * static_cast<std::uint64_t>(n);
    for (std::size_t k = 0; k < len; ++k) {
      const std::uint64_t k2 = (static_cast<std::uint64_t>(k) * k) % two_n;
      chirp[k] = unit(k2, two_n, inverse);
    }
    std::vector<Complex> b(m), bt(m), work(inner.scratch_size());
    for (std::size_t i = 0; i < outputs; ++i) b[i] = std::conj(chirp[i]);
    for (std::size_t i = 1; i < inputs; ++i) b[m - i] = std::conj(chirp[i]);
    inner.execute_unchecked(b.data(), bt.data(), work.data());
    kernel.resize(m);
    const float inv_m = 1.0f / static_cast<float>(m);
    for (std::size_t k = 0; k < m; ++k) kernel[k] = inv_m * bt[k];
  }

  // Fills a[0 .. inputs) with the chirped input; the rest of a is zeroed here.
  // Then finish() leaves c[t] conj(big[t]) to be read for t < outputs.
  void pad(Complex* a) const {
    for (std::size_t k = inputs; k < m; ++k) a[k] = Complex(0.0f, 0.0f);
  }

  // big = DFT(a); a = conj(big * kernel); big = DFT(a): big[t] then holds the conjugate
  // of the convolution, which the caller multiplies by c[t].
  void convolve(Complex* scratch) const {
    Complex* a = scratch;
    Complex* big = scratch + m;
    Complex* work = scratch + 2 * m;
    inner.execute_unchecked(a, big, work);
    std::size_t k = 0;
    for (; k + 4 <= m; k += 4) {
      store(a + k, conj(twiddle4(load<Quad>(big + k), load<Quad>(kernel.data() + k))));
    }
    for (; k < m; ++k) a[k] = conj_mul(big[k], kernel[k]);
    inner.execute_unchecked(a, big, work);
  }

  void run(const Complex* in, Complex* out, Complex* scratch) const {
    Complex* a = scratch;
    const Complex* big = scratch + m;
    std::size_t k = 0;
    for (; k + 4 <= inputs; k += 4) {
      store(a + k, twiddle4(load<Quad>(in + k), load<Quad>(chirp.data() + k)));
    }
    for (; k < inputs; ++k) a[k] = mul(in[k], chirp[k]);
    pad(a);
    convolve(scratch);
    std::size_t t = 0;
    for (; t + 4 <= outputs; t += 4) {
      store(out + t, twiddle4(conj(load<Quad>(big + t)), load<Quad>(chirp.data() + t)));
    }
    for (; t < outputs; ++t) out[t] = mul(chirp[t], std::conj(big[t]));
  }
};

ComplexFft::ComplexFft(std::size_t n, FftDirection direction, std::size_t inputs,
                       std::size_t outputs)
    : n_(n), direction_(direction) {
  QOR_CHECK(n >= 1, "FFT length must be at least 1, got {}", n);
  QOR_CHECK(inputs >= 1 && inputs <= n && outputs >= 1 && outputs <= n,
            "FFT of {} points cannot read {} inputs and write {} outputs", n, inputs, outputs);
  const bool inverse = direction == FftDirection::Inverse;
  bool needs_bluestein = false;
  const std::vector<std::size_t> radices = factorize(n, needs_bluestein);
  if (needs_bluestein) {
    bluestein_ = std::make_unique<Bluestein>(n, inverse, inputs, outputs);
    scratch_size_ = 2 * bluestein_->m + bluestein_->inner.scratch_size();
    return;
  }
  // Every pass's twiddles are n-th roots of unity: compute those once.
  std::vector<Complex> roots(n);
  for (std::size_t t = 0; t < n; ++t) roots[t] = unit(t, n, inverse);
  std::size_t stride = 1;
  std::size_t len = n;
  for (std::size_t p : radices) {
    const std::size_t step = n / len;
    auto root = [&](std::size_t jk) { return roots[(jk % len) * step]; };
    const std::size_t m = len / p;
    Stage st{p, m, stride, twiddles_.size(), generic_tables_.size(), 0};
    for (std::size_t j = 0; j < m; ++j) {
      for (std::size_t k = 1; k < p; ++k) twiddles_.push_back(root(j * k));
    }
    if (p <= 7 && m >= 4) {
      st.by_output_offset = twiddles_.size();
      for (std::size_t k = 1; k < p; ++k) {
        for (std::size_t j = 0; j < m; ++j) twiddles_.push_back(root(j * k));
      }
    }
    if (p > 7) {
      for (std::size_t t = 0; t < p; ++t) generic_tables_.push_back(unit(t, p, false).real());
      for (std::size_t t = 0; t < p; ++t) generic_tables_.push_back(-unit(t, p, false).imag());
    }
    stages_.push_back(st);
    stride *= p;
    len = m;
  }
  scratch_size_ = n;
}

ComplexFft::~ComplexFft() = default;
ComplexFft::ComplexFft(ComplexFft&&) noexcept = default;
ComplexFft& ComplexFft::operator=(ComplexFft&&) noexcept = default;

void ComplexFft::execute(std::span<const Complex> in, std::span<Complex> out,
                         std::span<Complex> scratch) const {
  QOR_CHECK(in.size() == n_, "FFT input holds {} values, expected {}", in.size(), n_);
  QOR_CHECK(out.size() == n_, "FFT output holds {} values, expected {}", out.size(), n_);
  QOR_CHECK(scratch.size() >= scratch_size_, "FFT scratch holds {} values, expected {}",
            scratch.size(), scratch_size_);
  execute_unchecked(in.data(), out.data(), scratch.data());
}

void ComplexFft::execute_unchecked(const Complex* in, Complex* out, Complex* scratch) const {
  if (bluestein_) {
    bluestein_->run(in, out, scratch);
    return;
  }
  if (stages_.empty()) {  // n == 1
    out[0] = in[0];
    return;
  }
  run_stockham(in, out, scratch);
}

void ComplexFft::run_stockham(const Complex* in, Complex* out, Complex* work) const {
  const bool inverse = direction_ == FftDirection::Inverse;
  const Complex* src = in;
  // The passes alternate between out and work so that the last one writes out.
  Complex* dst = stages_.size() % 2 == 1 ? out : work;
  for (const Stage& st : stages_) {
    const Complex* tw = twiddles_.data() + st.twiddle_offset;
    const std::size_t p = st.radix;
    const std::size_t s = st.stride;
    const std::size_t m = st.m;
    const Complex* twt = twiddles_.data() + st.by_output_offset;
    switch (p) {
      case 2:
        inverse ? stage_fixed_or_first<Radix2<true>>(src, dst, s, m, tw, twt)
                : stage_fixed_or_first<Radix2<false>>(src, dst, s, m, tw, twt);
        break;
      case 3:
        inverse ? stage_fixed_or_first<Radix3<true>>(src, dst, s, m, tw, twt)
                : stage_fixed_or_first<Radix3<false>>(src, dst, s, m, tw, twt);
        break;
      case 4:
        inverse ? stage_fixed_or_first<Radix4<true>>(src, dst, s, m, tw, twt)
                : stage_fixed_or_first<Radix4<false>>(src, dst, s, m, tw, twt);
        break;
      case 5:
        inverse ? stage_fixed_or_first<Radix5<true>>(src, dst, s, m, tw, twt)
                : stage_fixed_or_first<Radix5<false>>(src, dst, s, m, tw, twt);
        break;
      case 7:
        inverse ? stage_fixed_or_first<Radix7<true>>(src, dst, s, m, tw, twt)
                : stage_fixed_or_first<Radix7<false>>(src, dst, s, m, tw, twt);
        break;
      default: {
        const float* cs = generic_tables_.data() + st.generic_offset;
        inverse ? stage<RadixGeneric<true>>(src, dst, p, s, m, tw, p, cs)
                : stage<RadixGeneric<false>>(src, dst, p, s, m, tw, p, cs);
        break;
      }
    }
    src = dst;
    dst = dst == out ? work : out;
  }
}

namespace {

std::vector<Complex> split_twiddles(std::size_t n, bool inverse) {
  std::vector<Complex> w;
  if (n % 2 != 0) return w;
  w.resize(n / 2 + 1);
  for (std::size_t k = 0; k <= n / 2; ++k) w[k] = unit(k, n, inverse);
  return w;
}

std::size_t complex_length(std::size_t n) {
  QOR_CHECK(n >= 1, "FFT length must be at least 1, got {}", n);
  return n % 2 == 0 ? n / 2 : n;
}

}  // namespace

RealForwardFft::RealForwardFft(std::size_t n)
    : n_(n),
      scratch_size_(0),
      complex_(complex_length(n), FftDirection::Forward, complex_length(n),
               n % 2 == 0 ? n / 2 : n / 2 + 1),
      split_(split_twiddles(n, false)) {
  // Odd lengths run the full complex transform; unless the chirp convolution reads and
  // writes the real layouts itself, its input and output live in scratch.
  scratch_size_ = complex_.scratch_size() + (n % 2 == 0 || complex_.uses_bluestein() ? 0 : 2 * n);
}

void RealForwardFft::execute(std::span<const float> in, std::span<Complex> out,
                             std::span<Complex> scratch) const {
  QOR_CHECK(in.size() == n_, "real FFT input holds {} samples, expected {}", in.size(), n_);
  QOR_CHECK(out.size() == bins(), "real FFT output holds {} bins, expected {}", out.size(), bins());
  QOR_CHECK(scratch.size() >= scratch_size_, "FFT scratch holds {} values, expected {}",
            scratch.size(), scratch_size_);
  Complex* x = out.data();
  if (n_ % 2 != 0 && complex_.bluestein_) {
    const auto& b = *complex_.bluestein_;
    Complex* a = scratch.data();
    const Complex* big = a + b.m;
    for (std::size_t k = 0; k < n_; ++k) a[k] = in[k] * b.chirp[k];
    b.pad(a);
    b.convolve(a);
    for (std::size_t t = 0; t < bins(); ++t) x[t] = mul(b.chirp[t], std::conj(big[t]));
    return;
  }
  if (n_ % 2 != 0) {
    Complex* buf = scratch.data();
    Complex* full = buf + n_;
    for (std::size_t k = 0; k < n_; ++k) buf[k] = Complex(in[k], 0.0f);
    complex_.execute_unchecked(buf, full, full + n_);
    for (std::size_t k = 0; k < bins(); ++k) x[k] = full[k];
    return;
  }
  // Even samples as real parts, odd samples as imaginary parts: one transform of n / 2
  // points, then split into the spectra of the two halves and combine them.
  const std::size_t h = n_ / 2;
  complex_.execute_unchecked(reinterpret_cast<const Complex*>(in.data()), x, scratch.data());
  const Complex z0 = x[0];
  x[0] = Complex(z0.real() + z0.imag(), 0.0f);
  x[h] = Complex(z0.real() - z0.imag(), 0.0f);
  std::size_t k = 1;
  // Four bins from each end at a time while the two runs stay apart.
  for (; 2 * k + 6 < h; k += 4) {
    const Quad zk = load<Quad>(x + k);
    const Quad zm = conj(reversed(load<Quad>(x + h - k - 3)));
    const Quad e = 0.5f * (zk + zm);
    const Quad o = 0.5f * rot<false>(zk - zm);  // -i d / 2
    const Quad wo = twiddle4(o, load<Quad>(split_.data() + k));
    store(x + k, e + wo);
    store(x + h - k - 3, reversed(conj(e - wo)));
  }
  for (; k <= h / 2; ++k) {
    const Complex zk = x[k];
    const Complex zm = std::conj(x[h - k]);
    const Complex e = 0.5f * (zk + zm);
    const Complex d = zk - zm;
    const Complex o(0.5f * d.imag(), -0.5f * d.real());  // -i d / 2
    const Complex wo = mul(split_[k], o);
    x[k] = e + wo;
    x[h - k] = std::conj(e - wo);
  }
}

RealInverseFft::RealInverseFft(std::size_t n)
    : n_(n),
      scratch_size_(0),
      complex_(complex_length(n), FftDirection::Inverse, n % 2 == 0 ? n / 2 : n / 2 + 1,
               complex_length(n)),
      split_(split_twiddles(n, true)) {
  scratch_size_ = complex_.scratch_size() + (n % 2 == 0                  ? n / 2
                                             : complex_.uses_bluestein() ? 0
                                                                         : 2 * n);
}

void RealInverseFft::execute(std::span<const Complex> in, std::span<float> out,
                             std::span<Complex> scratch) const {
  QOR_CHECK(in.size() == bins(), "real FFT input holds {} bins, expected {}", in.size(), bins());
  QOR_CHECK(out.size() == n_, "real FFT output holds {} samples, expected {}", out.size(), n_);
  QOR_CHECK(scratch.size() >= scratch_size_, "FFT scratch holds {} values, expected {}",
            scratch.size(), scratch_size_);
  const Complex* x = in.data();
  if (n_ % 2 != 0 && complex_.bluestein_) {
    // For a Hermitian spectrum, n x[t] = Re(X[0] + sum_{0 < k <= n/2} 2 X[k] w^(kt)): a
    // transform of n / 2 + 1 inputs.
    const auto& b = *complex_.bluestein_;
    Complex* a = scratch.data();
    const Complex* big = a + b.m;
    a[0] = Complex(x[0].real() * b.chirp[0].real(), x[0].real() * b.chirp[0].imag());
    for (std::size_t k = 1; k < bins(); ++k) a[k] = 2.0f * mul(x[k], b.chirp[k]);
    b.pad(a);
    b.convolve(a);
    for (std::size_t t = 0; t < n_; ++t) {
      out[t] = b.chirp[t].real() * big[t].real() + b.chirp[t].imag() * big[t].imag();
    }
    return;
  }
  if (n_ % 2 != 0) {
    Complex* full = scratch.data();
    Complex* res = full + n_;
    full[0] = Complex(x[0].real(), 0.0f);
    for (std::size_t k = 1; k < bins(); ++k) {
      full[k] = x[k];
      full[n_ - k] = std::conj(x[k]);
    }
    complex_.execute_unchecked(full, res, res + n_);
    for (std::size_t j = 0; j < n_; ++j) out[j] = res[j].real();
    return;
  }
  // Rebuild the n / 2 point spectrum of (even + i odd) samples, scaled by 2 so that the
  // unnormalised half-length inverse yields n times the signal.
  const std::size_t h = n_ / 2;
  Complex* z = scratch.data();
  const float a = x[0].real();
  const float c = x[h].real();
  z[0] = Complex(a + c, a - c);
  std::size_t k = 1;
  for (; k + 4 <= h; k += 4) {
    const Quad xk = load<Quad>(x + k);
    const Quad xm = conj(reversed(load<Quad>(x + h - k - 3)));
    const Quad d = twiddle4(xk - xm, load<Quad>(split_.data() + k));
    store(z + k, (xk + xm) + rot<true>(d));
  }
  for (; k < h; ++k) {
    const Complex xk = x[k];
    const Complex xm = std::conj(x[h - k]);
    const Complex d = mul(split_[k], xk - xm);
    z[k] = (xk + xm) + Complex(-d.imag(), d.real());
  }
  complex_.execute_unchecked(z, reinterpret_cast<Complex*>(out.data()), z + h);
}

namespace {

template <class Plan>
std::shared_ptr<const Plan> cached_plan(std::size_t n) {
  static std::mutex mutex;
  static std::map<std::size_t, std::weak_ptr<const Plan>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = cache[n];
  if (auto plan = slot.lock()) return plan;
  auto plan = std::make_shared<const Plan>(n);
  slot = plan;
  return plan;
}

}  // namespace

std::shared_ptr<const RealForwardFft> real_forward_plan(std::size_t n) {
  return cached_plan<RealForwardFft>(n);
}

std::shared_ptr<const RealInverseFft> real_inverse_plan(std::size_t n) {
  return cached_plan<RealInverseFft>(n);
}

}  // namespace qor_dsp
