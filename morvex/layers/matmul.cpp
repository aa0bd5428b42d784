#include "morvex/layers/matmul.hpp"

#include <cstdint>

namespace morvex {
namespace {

// The first two axes of a record. Strides are stored unsigned; a value above the
// signed range can only come from a damaged record, and taken as negative it fails the
// reach check in the kernel.
template <class Matrix, class Data>
Matrix first_two_axes(const TensorRecord& t, Data* data) {
  MORVEX_CHECK_INDEX(1, t.ndim());
  return Matrix{data,
                t.len(),
                0,
                t.dim(0),
                t.dim(1),
                static_cast<std::int64_t>(t.stride(0)),
                static_cast<std::int64_t>(t.stride(1))};
}

}  // namespace

void matmul(const TensorRecord& a, const TensorRecord& b, TensorMut& c) {
  matmul_strided(first_two_axes<StridedMatrix>(a, a.data()),
                 first_two_axes<StridedMatrix>(b, b.data()),
                 first_two_axes<StridedMatrixMut>(c, c.data()));
}

}  // namespace morvex
