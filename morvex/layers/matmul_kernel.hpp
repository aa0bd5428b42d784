#pragma once
// The engine's one f32 matrix product over raw strided storage. `matmul` (matmul.hpp)
// is the tensor form every layer calls; this form exists for the benchmark and for
// callers that hold plain buffers.

#include <cstdint>

namespace morvex {

// Element (i, j) of a matrix is data[i * row_stride + j * col_stride]. The matrix may
// touch the `before` values in front of `data` and the `len` values from `data` on:
// every offset it reaches must lie in [-before, len). Strides are in elements and may be
// negative (a reversed view starts at its last value and has `before` > 0) or zero.
template <class Value>
struct BasicStridedMatrix {
  Value* data = nullptr;
  std::uint64_t len = 0;
  std::uint64_t before = 0;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::int64_t row_stride = 0;
  std::int64_t col_stride = 0;
};
using StridedMatrix = BasicStridedMatrix<const float>;
using StridedMatrixMut = BasicStridedMatrix<float>;

// c := a × b for a [M, K], b [K, N], c [M, N]. Every element of c is overwritten and
// its old contents are never read (NaN in c does not leak). With K = 0, c becomes zeros.
// Ends the process when b is not [K, N], c is not [M, N], or any operand would reach an
// offset outside [-before, len). Operands that have a unit-stride axis go to Eigen mapped
// in place; any other operand goes through a plain strided loop. Runs on the calling
// thread; its packing buffers take at most 2 x 128 KiB of the calling thread's stack (the
// most Eigen itself stages there).
// audio path: allocates nothing, takes no lock
void matmul_strided(const StridedMatrix& a, const StridedMatrix& b, const StridedMatrixMut& c);

// y[j] = sum over l of x[l] w[l, j] for j < n: x and y contiguous, w row-major with rows
// `row_stride` apart. Each value sums its terms in order, one fused multiply-add each, and
// reads w as one stream: the frame-by-frame layers whose weights are read once per frame.
// Its rounding is not Eigen's matrix-vector kernel's (which adds partial sums of a few
// terms), so callers whose references are tight to the last bits keep `matmul_strided`.
// Returns false, touching nothing, where this build has no vector kernel.
// audio path: allocates nothing, takes no lock
bool row_times_matrix(const float* x, const float* w, std::uint64_t row_stride, float* y,
                      std::uint64_t k, std::uint64_t n);

}  // namespace morvex
