/*
 * Multiplies an input by a borrowed weight through matmul, then adds the bias to each output row
 * in place. Shapes read from a model are checked once by create; a directly constructed layer
 * relies on the checks made as a product runs. forward folds leading axes into rows, takes its
 * result from the heap arena and restores the axes afterwards, while forward_into accepts only
 * rank 2 and writes into the caller's memory. Both release the input only after its last read.
 */
#include "morvex/layers/linear.hpp"

#include <array>

#include "morvex/layers/matmul.hpp"
#include "qor-common/fatal.hpp"

namespace morvex {

qor_common::Result<Linear> Linear::create(const Tensor& weight, const Tensor& bias,
                                          std::uint64_t in_features, std::uint64_t out_features) {
  if (!weight.has_value() || !weight.layout_in_bounds() || weight.ndim() != 2) {
    return qor_common::fail("Linear: the weight must be a two-axis tensor [{}, {}]", in_features,
                            out_features);
  }
  if (weight.dim(0) != in_features || weight.dim(1) != out_features) {
    return qor_common::fail("Linear: weight is [{}, {}], expected [{}, {}]", weight.dim(0),
                            weight.dim(1), in_features, out_features);
  }
  // Only the number of values is compared, so a bias of shape [1, out_features] passes as well as
  // [out_features].
  if (bias.has_value() && (!bias.layout_in_bounds() || bias.numel() != out_features)) {
    return qor_common::fail("Linear: bias holds {} values, expected {}", bias.numel(),
                            out_features);
  }
  return Linear(weight, bias, in_features, out_features);
}

TensorMut Linear::forward(ArenaContext& context, TensorMut input) const {
  const std::uint64_t rank = input.ndim();
  TensorMut copy;  // the contiguous copy of a strided rank-3/4 input, when one is needed
  TensorMut* left = &input;
  std::array<std::uint64_t, 4> leading{};
  if (rank >= 3) {
    // An input of [2, 3, 8] leaves 2 and 3 in leading and gives 6 rows, so the product sees [6,
    // 8].
    std::uint64_t rows = 1;
    for (std::uint64_t k = 0; k + 1 < rank; ++k) {
      leading[k] = input.dim(k);
      rows *= leading[k];
    }
    if (!input.is_standard_layout()) {
      copy = TensorMut::temporary_uninit(context, Dims(input.dims()));
      copy.copy_from_tensor(input);
      left = &copy;
    }
    left->reshape(Dims{rows, input.dim(rank - 1)});
  }
  // A rank-1 input stops here (index out of range), before anything is allocated.
  const std::uint64_t rows = left->dim(0);
  MORVEX_CHECK_INDEX(1, left->ndim());

  // Uninitialised memory is enough because matmul overwrites every element without reading it.
  TensorMut output = TensorMut::heap_uninit(context, Dims{rows, out_features_});
  matmul(*left, *weight_, output);

  if (bias_->has_value()) {
    const std::uint64_t t = bias_->numel();
    // With zero values per run, start would never advance and the loops below would not end.
    if (t == 0) QOR_FATAL("chunk size must be non-zero");
    // The output is contiguous: add the bias to each whole run of t values.
    const std::uint64_t n = output.numel();
    const std::uint64_t width = std::min(t, bias_->numel());
    float* out = output.data();
    const float* b = bias_->data();
    if (bias_->is_standard_layout()) {
      for (std::uint64_t start = 0; start + t <= n; start += t)
        for (std::uint64_t j = 0; j < width; ++j) out[start + j] += b[j];
    } else {
      for (std::uint64_t start = 0; start + t <= n; start += t) {
        std::uint64_t j = start;
        for_each_read_offset(*bias_, [&](std::uint64_t offset) { out[j++] += b[offset]; });
      }
    }
  }
  // The axes saved before the fold come back here: with 4 output features, [6, 4] becomes [2, 3,
  // 4].
  if (rank >= 3) {
    leading[rank - 1] = out_features_;
    output.reshape(Dims(std::span<const std::uint64_t>(leading.data(), rank)));
  }
  copy.release();
  input.release();
  return output;
}

void Linear::forward_into(TensorMut input, TensorMut& output) const {
  if (input.ndim() != 2) QOR_FATAL("{}-dimensional inputs are not supported", input.ndim());
  matmul(input, *weight_, output);
  if (bias_->has_value()) {
    const std::uint64_t rows = output.dim(0), cols = output.dim(1);
    const std::uint64_t rs = output.stride(0), cs = output.stride(1);
    const std::uint64_t bs = bias_->stride(bias_->ndim() - 1);
    float* out = output.data();
    const float* b = bias_->data();
    for (std::uint64_t i = 0; i < rows; ++i) {
      for (std::uint64_t j = 0; j < cols; ++j) {
        // For a three-column range of a seven-column tensor, rs is 7 and cs is 1, so row 1, column
        // 2 of the range lies at 9.
        const std::uint64_t at = i * rs + j * cs;
        MORVEX_CHECK_INDEX(at, output.len());
        MORVEX_CHECK_INDEX(j * bs, bias_->len());
        out[at] += b[j * bs];
      }
    }
  }
  input.release();
}

}  // namespace morvex
