#include <cmath>

#include "morvex/tensor/activation.hpp"
#include "morvex/tensor/tensor.hpp"
#include "morvex/tensor/vector_exp.hpp"

namespace morvex {
namespace {

// Applies f to every element: one flat run for a contiguous tensor, else the strided
// walk. Both visit the same elements. Callers pass a lambda, not a function pointer, so
// that f is inlined into the run and the run vectorises.
template <class F>
void for_each_value(TensorMut& t, F f) {
  float* data = t.data();
  if (t.is_standard_layout()) {
    const std::uint64_t n = t.numel();
    for (std::uint64_t i = 0; i < n; ++i) data[i] = f(data[i]);
  } else {
    for_each_write_offset(t, [&](std::uint64_t offset) { data[offset] = f(data[offset]); });
  }
}

inline float relu_of(float x) {
  return x > 0.0f ? x : 0.0f;
}
inline float leaky_relu_of(float x) {
  return x > 0.0f ? x : x * 0.01f;
}
inline float sigmoid_of(float x) {
  return 1.0f / (1.0f + std::exp(-x));
}
inline float silu_of(float x) {
  const float s = 1.0f / (1.0f + std::exp(-x));
  return s * x;
}
// The two exponentials from vector_exp (within about an ulp of the library's), so that a
// whole tensor of them vectorises. Its clamp keeps both finite: far from zero the quotient
// is +-1 without the inf / inf the exact exponentials would give past |x| ~ 88.7.
inline float tanh_of(float x) {
  const float a = vector_exp(x);
  const float b = vector_exp(-x);
  return (a - b) / (a + b);
}
inline float gelu_of(float x) {
  const float half = x * 0.5f;
  const float scaled = x * 0.70710677f;
  return (std::erf(scaled) + 1.0f) * half;
}

}  // namespace

std::string_view activation_name(Activation activation) {
  switch (activation) {
    case Activation::Relu:
      return "ReLU";
    case Activation::LeakyRelu:
      return "LeakyReLU";
    case Activation::Gelu:
      return "GELU";
    case Activation::Sigmoid:
      return "Sigmoid";
    case Activation::Silu:
      return "SiLU";
    case Activation::Tanh:
      return "Tanh";
    case Activation::Linear:
      return "Linear";
  }
  return "unknown";
}

bool activation_from_index(std::uint64_t index, Activation& out) {
  if (index > static_cast<std::uint64_t>(Activation::Linear)) return false;
  out = static_cast<Activation>(index);
  return true;
}

void TensorMut::relu() {
  for_each_value(*this, [](float x) { return relu_of(x); });
}
void TensorMut::leaky_relu() {
  for_each_value(*this, [](float x) { return leaky_relu_of(x); });
}
void TensorMut::sigmoid() {
  for_each_value(*this, [](float x) { return sigmoid_of(x); });
}
void TensorMut::silu() {
  for_each_value(*this, [](float x) { return silu_of(x); });
}
void TensorMut::tanh() {
#if defined(__AVX2__)
  if (is_standard_layout()) {
    // Eight at a time with the same operations in the same order as tanh_of, so every
    // value has the bits the scalar form gives it.
    float* v = data();
    const std::uint64_t n = numel();
    std::uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const __m256 x = _mm256_loadu_ps(v + i);
      const __m256 a = vector_exp8(x);
      const __m256 b = vector_exp8(_mm256_sub_ps(_mm256_setzero_ps(), x));
      _mm256_storeu_ps(v + i, _mm256_div_ps(_mm256_sub_ps(a, b), _mm256_add_ps(a, b)));
    }
    for (; i < n; ++i) v[i] = tanh_of(v[i]);
    return;
  }
#endif
  for_each_value(*this, [](float x) { return tanh_of(x); });
}
void TensorMut::gelu() {
  for_each_value(*this, [](float x) { return gelu_of(x); });
}

void TensorMut::apply_activation(Activation activation) {
  switch (activation) {
    case Activation::Relu:
      return relu();
    case Activation::LeakyRelu:
      return leaky_relu();
    case Activation::Gelu:
      return gelu();
    case Activation::Sigmoid:
      return sigmoid();
    case Activation::Silu:
      return silu();
    case Activation::Tanh:
      return tanh();
    case Activation::Linear:
      return;
  }
}

}  // namespace morvex
