#include <algorithm>
#include <cmath>

#include "morvex/tensor/tensor.hpp"

namespace morvex {
namespace {

// One softmax row of n values at data[0], data[step], ...
void softmax_row(float* data, std::uint64_t n, std::uint64_t step) {
  // NaN is passed over, so the maximum is NaN only when the whole row is.
  float m = data[0];
  for (std::uint64_t j = 1; j < n; ++j) {
    const float x = data[j * step];
    if (std::isnan(m) || x > m) m = x;
  }
  float s = 0.0f;
  for (std::uint64_t j = 0; j < n; ++j) {
    const float e = std::exp(data[j * step] - m);
    data[j * step] = e;
    s += e;
  }
  for (std::uint64_t j = 0; j < n; ++j) data[j * step] = data[j * step] / s;
}

}  // namespace

void TensorMut::softmax() {
  const std::uint64_t count = numel();
  if (count == 0) return;
  const std::uint64_t n = shape()[3];
  float* values = data();
  if (is_standard_layout()) {
    MORVEX_CHECK_INDEX(count - 1, len());
    for (std::uint64_t start = 0; start < count; start += n) softmax_row(values + start, n, 1);
    return;
  }
  // A strided tensor: each row of the last axis through its own stride (reading the
  // storage as consecutive rows would mix values of different rows).
  const std::uint64_t step = strides()[3];
  Slots row_starts = shape();
  row_starts[3] = 1;
  for_each_offset(row_starts, strides(), [&](std::uint64_t start) {
    MORVEX_CHECK_INDEX(start + (n - 1) * step, len());
    softmax_row(values + start, n, step);
  });
}

void TensorMut::add(const TensorRecord& other) {
  float* self_values = data();
  const float* other_values = other.data();
  if (is_standard_layout() && other.is_standard_layout()) {
    const std::uint64_t k = std::min(numel(), other.numel());
    if (k == 0) return;
    MORVEX_CHECK_INDEX(k - 1, len());
    MORVEX_CHECK_INDEX(k - 1, other.len());
    // In order, value by value: correct also when the two storages overlap.
    for (std::uint64_t i = 0; i < k; ++i) self_values[i] = other_values[i] + self_values[i];
    return;
  }
  StridedWalk self_walk(shape(), strides());
  StridedWalk other_walk(other.shape(), other.strides());
  const std::uint64_t other_len = other.len();
  for (; !self_walk.done() && !other_walk.done(); self_walk.next(), other_walk.next()) {
    MORVEX_CHECK_INDEX(other_walk.offset(), other_len);
    self_values[self_walk.offset()] =
        other_values[other_walk.offset()] + self_values[self_walk.offset()];
  }
}

}  // namespace morvex
