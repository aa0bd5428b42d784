#pragma once
// exp from plain single-precision operations and selects, without calls, so that a loop
// over an array of values vectorises and every lane gives the bits of the scalar call:
// x clamped to [-87, 88], n = x log2(e) rounded to nearest (the 1.5 * 2^23 addition),
// r = x - n ln(2) in two parts, a degree-7 polynomial of r, times 2^n from its exponent
// bits. Within about 1 ulp of the exact value inside the clamp; NaN stays NaN.

#include <bit>
#include <cstdint>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace morvex {

inline float vector_exp(float x) {
  constexpr float ROUND = 12582912.0f;  // 1.5 * 2^23
  float c = x < -87.0f ? -87.0f : (x > 88.0f ? 88.0f : x);
  c = c == c ? c : 0.0f;  // NaN handled at the end; the conversion below needs a number
  const float n = (c * 1.44269504088896341f + ROUND) - ROUND;
  float r = c - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const float y = p * (r * r) + r + 1.0f;
  const float scale = std::bit_cast<float>((static_cast<std::int32_t>(n) + 127) << 23);
  const float result = y * scale;
  return x == x ? result : x;
}

#if defined(__AVX2__)
// Eight lanes of vector_exp: the same operations in the same order (no fused steps), so
// each lane has the scalar call's bits.
inline __m256 vector_exp8(__m256 x) {
  const __m256 round = _mm256_set1_ps(12582912.0f);
  const __m256 hi = _mm256_set1_ps(88.0f), lo = _mm256_set1_ps(-87.0f);
  __m256 c = _mm256_blendv_ps(x, hi, _mm256_cmp_ps(x, hi, _CMP_GT_OQ));
  c = _mm256_blendv_ps(c, lo, _mm256_cmp_ps(x, lo, _CMP_LT_OQ));
  const __m256 number = _mm256_cmp_ps(x, x, _CMP_ORD_Q);
  c = _mm256_and_ps(c, number);
  const __m256 n = _mm256_sub_ps(
      _mm256_add_ps(_mm256_mul_ps(c, _mm256_set1_ps(1.44269504088896341f)), round), round);
  __m256 r = _mm256_sub_ps(c, _mm256_mul_ps(n, _mm256_set1_ps(0.693359375f)));
  r = _mm256_sub_ps(r, _mm256_mul_ps(n, _mm256_set1_ps(-2.12194440e-4f)));
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(5.0000001201e-1f));
  const __m256 y =
      _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(p, _mm256_mul_ps(r, r)), r), _mm256_set1_ps(1.0f));
  const __m256i e = _mm256_slli_epi32(
      _mm256_add_epi32(_mm256_cvttps_epi32(n), _mm256_set1_epi32(127)), 23);
  const __m256 result = _mm256_mul_ps(y, _mm256_castsi256_ps(e));
  return _mm256_blendv_ps(x, result, number);
}
#endif

}  // namespace morvex
