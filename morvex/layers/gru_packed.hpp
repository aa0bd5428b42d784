#pragma once
// The GRU step of one sequence over weights packed when the layer is built: for every
// block of eight hidden units, the r, z and n columns of that block row after row, so one
// pass streams each weight once and the gates follow while the block's sums are in
// registers. The dot products' summation order is this kernel's; the gate arithmetic is
// gru_gate's, in the layer's fixed order.

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>

#include "morvex/tensor/tensor.hpp"
#include "morvex/tensor/vector_exp.hpp"

namespace morvex::gru_detail {

inline constexpr std::uint64_t GATE_BLOCK = 8;  // hidden units per block
inline constexpr std::uint64_t PANEL = 3 * GATE_BLOCK;  // r, z and n lanes of one row

// The gate functions from vector_exp, without calls, so that a loop over a block's lanes
// vectorises and every lane gives the bits of the scalar call.
inline float gate_exp(float x) { return vector_exp(x); }

inline float sigmoid(float v) { return 1.0f / (1.0f + gate_exp(-v)); }

// tanh of |x| below 0.625 from an odd polynomial, above from 1 - 2 / (exp(2|x|) + 1)
// (exactly 1 from |x| = 9.1 on), the sign of x put back: tanh(-0) = -0, NaN stays NaN.
inline float gate_tanh(float x) {
  const float a = std::fabs(x);
  const float z = a * a;
  float p = -5.70498872745e-3f;
  p = p * z + 2.06390887954e-2f;
  p = p * z - 5.37397155531e-2f;
  p = p * z + 1.33314422036e-1f;
  p = p * z - 3.33332819422e-1f;
  const float small = (p * z) * a + a;
  const float large = 1.0f - 2.0f / (gate_exp(2.0f * a) + 1.0f);
  return std::copysign(a < 0.625f ? small : large, x);
}

// The new hidden value from the six products of one unit: each step its own rounding,
// (1 - z) formed before its product. Without biases no bias term is added.
template <bool Biased>
inline float gru_gate(float gi_r, float gi_z, float gi_n, float gh_r, float gh_z, float gh_n,
                      float bi_r, float bi_z, float bi_n, float bh_r, float bh_z, float bh_n,
                      float h) {
  if constexpr (Biased) {
    const float r = sigmoid((gi_r + bi_r) + (gh_r + bh_r));
    const float n = gate_tanh(r * (gh_n + bh_n) + (gi_n + bi_n));
    const float z = sigmoid((gi_z + bi_z) + (gh_z + bh_z));
    return z * h + (1.0f - z) * n;
  } else {
    const float r = sigmoid(gi_r + gh_r);
    const float n = gate_tanh(r * gh_n + gi_n);
    const float z = sigmoid(gi_z + gh_z);
    return z * h + (1.0f - z) * n;
  }
}

// Floats of a packed layer with I inputs: ceil(H / 8) blocks of (I + H) rows x 24.
std::uint64_t packed_floats(std::uint64_t inputs, std::uint64_t hidden);

// Packs weight_ih [I, 3H] and weight_hh [H, 3H] (any strides inside their values) into
// `out`: block after block, the block's I input rows then its H recurrent rows, so a step
// reads the whole layer as one stream. Lanes past H are 0.
void pack_layer(const TensorRecord& weight_ih, const TensorRecord& weight_hh,
                std::uint64_t hidden, float* out);

// One step for one sequence: out[i] for every unit i < H from x (I values at stride
// x_stride), h (H contiguous values, read only) and the layer packed by pack_layer. `out`
// must not overlap h. bias_ih and bias_hh are both 3H values, or both null for no bias.
// audio path: allocates nothing, takes no lock
void packed_step(const float* packed, std::uint64_t inputs, std::uint64_t hidden,
                 const float* x, std::uint64_t x_stride, const float* h, const float* bias_ih,
                 const float* bias_hh, float* out);

// The sums kernels: 16 lanes (where the processor has them) or 8. packed_step takes the
// widest the processor has; tests run each that is available.
enum class PackedKernel { Wide, Narrow };
bool packed_kernel_available(PackedKernel kernel);
// audio path: allocates nothing, takes no lock
void packed_step_with(PackedKernel kernel, const float* packed, std::uint64_t inputs,
                      std::uint64_t hidden, const float* x, std::uint64_t x_stride,
                      const float* h, const float* bias_ih, const float* bias_hh, float* out);

// An owned, 64-byte aligned float buffer shared by the copies of a layer; empty when the
// allocation fails.
std::shared_ptr<float> aligned_floats(std::uint64_t count);

}  // namespace morvex::gru_detail
