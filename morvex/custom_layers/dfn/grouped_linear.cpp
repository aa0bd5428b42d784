/*
 * Splits the feature axis into equal groups and applies a separate linear layer to each, writing
 * the results side by side. Inputs of two or three axes are first seen as one matrix of rows, and
 * a three-axis shape is restored at the end. A single contiguous row tries a streamed path first;
 * if that declines, the general loop computes the whole output.
 */
#include "morvex/custom_layers/dfn/grouped_linear.hpp"

#include "morvex/layers/matmul_kernel.hpp"
#include "qor-common/fatal.hpp"

namespace dfn {

using morvex::TensorMut;
using qor_common::fail;

qor_common::Result<GroupedLinear> GroupedLinear::create(const GroupedLinearConfig& config,
                                                        const qormodel::GroupedLinearParams& params) {
  const std::uint64_t g = config.groups;
  // Checked before the loops below, which index the per-group parameters and layers by group
  // number.
  if (g == 0 || g > MAX_LINEAR_GROUPS)
    return fail("GroupedLinear: {} groups, expected 1 to {}", g, MAX_LINEAR_GROUPS);
  for (std::uint64_t i = 0; i < g; ++i) {
    if (!params.groups[i]) return fail("Params should exist");
  }
  // The groups must divide the features evenly: 128 features in 8 groups give 16 per group, while
  // 130 are refused.
  if (config.in_features == 0 || config.in_features % g != 0)
    return fail("GroupedLinear: input size {} is not a multiple of {} groups", config.in_features, g);
  if (config.out_features == 0 || config.out_features % g != 0)
    return fail("GroupedLinear: output size {} is not a multiple of {} groups", config.out_features,
                g);
  GroupedLinear layer;
  layer.groups_ = g;
  layer.group_in_ = config.in_features / g;
  layer.group_out_ = config.out_features / g;
  for (std::uint64_t i = 0; i < g; ++i) {
    const auto& p = *params.groups[i];
    auto linear = morvex::Linear::create(p.weight, p.bias, layer.group_in_, layer.group_out_);
    if (!linear.ok())
      return fail("GroupedLinear group {}: {}", i, linear.error().message);
    layer.layers_[i].emplace(linear.value());
  }
  return layer;
}

TensorMut GroupedLinear::forward(morvex::ArenaContext& context, TensorMut input) const {
  const std::uint64_t rank = input.ndim();
  if (rank != 2 && rank != 3) QOR_FATAL("{}-dimensional inputs are not supported", rank);
  const std::uint64_t in = groups_ * group_in_, out = groups_ * group_out_;
  QOR_CHECK(input.dim(rank - 1) == in, "GroupedLinear input of {} features, expected {}",
            input.dim(rank - 1), in);
  TensorMut copy;
  // Folding the first two axes into rows needs rows that lie one after another, so a strided
  // three-axis input is copied. A two-axis input keeps its own strides instead.
  if (rank == 3 && !input.is_standard_layout()) {
    copy = TensorMut::temporary_uninit(context, morvex::Dims(input.dims()));
    copy.copy_from_tensor(input);
  }
  const morvex::TensorRecord& src = copy.has_value() ? copy : input;
  std::uint64_t rows = 0, row_stride = 0, col_stride = 1;
  if (rank == 2) {
    rows = src.dim(0);
    row_stride = src.stride(0);
    col_stride = src.stride(1);
  } else {
    rows = src.dim(0) * src.dim(1);
    row_stride = in;
  }
  // A borrowed view over the source, so copy and input must stay alive until the groups have run.
  // The two leading axes have length 1, so their strides do not affect which elements are read.
  TensorMut matrix = TensorMut::from_raw_parts(const_cast<float*>(src.data()), src.len(), 2,
                                               {1, 1, rows, in},
                                               {rows * row_stride, rows * row_stride, row_stride,
                                                col_stride});
  TensorMut output = TensorMut::heap_uninit(context, morvex::Dims{rows, out});
  // A false result may leave some groups already written; the loop below then computes each group
  // again from the start.
  if (rows == 1 && col_stride == 1 && streamed(matrix.data(), output.data())) {
    if (rank == 3) output.reshape(morvex::Dims{src.dim(0), src.dim(1), out});
    copy.release();
    input.release();
    return output;
  }
  // Group g reads its own columns and writes its own columns. With 128 inputs, 32 outputs and 8
  // groups, group 3 reads columns 48 to 63 and writes 12 to 15.
  for (std::uint64_t g = 0; g < groups_; ++g) {
    const auto gi = static_cast<std::int64_t>(g * group_in_);
    const auto go = static_cast<std::int64_t>(g * group_out_);
    TensorMut x = matrix.view_mut({{0, morvex::view::MAX}, {gi, gi + static_cast<std::int64_t>(group_in_)}});
    TensorMut y = output.view_mut({{0, morvex::view::MAX}, {go, go + static_cast<std::int64_t>(group_out_)}});
    const auto& layer = layers_[g];
    if (!layer) QOR_FATAL("Layer should exist");
    layer->forward_into(std::move(x), y);
  }
  // src refers to copy or input, so its dimensions have to be read before either is released.
  if (rank == 3) output.reshape(morvex::Dims{src.dim(0), src.dim(1), out});
  copy.release();
  input.release();
  return output;
}

// Tries to compute one contiguous input row and returns false when the weight layout or the kernel
// does not allow it. The caller must treat y as unfinished in that case.
bool GroupedLinear::streamed(const float* x, float* y) const {
  // One frame: each group's weights read once as a stream, the bias added after.
  for (std::uint64_t g = 0; g < groups_; ++g) {
    // The layouts of the groups are checked before anything is written. The kernel needs [in, out]
    // weights with adjacent columns; the row stride may be wider.
    const morvex::Tensor& w = layers_[g]->weight();
    if (w.stride(1) != 1 || w.dim(0) != group_in_ || w.dim(1) != group_out_) return false;
  }
  for (std::uint64_t g = 0; g < groups_; ++g) {
    const morvex::Linear& layer = *layers_[g];
    const morvex::Tensor& w = layer.weight();
    float* yg = y + g * group_out_;
    if (!morvex::row_times_matrix(x + g * group_in_, w.data(), w.stride(0), yg, group_in_,
                                  group_out_))
      return false;
    if (layer.has_bias()) {
      const morvex::Tensor& b = layer.bias();
      // Uses the stride of the last axis, so the bias may have leading axes or be spaced out in
      // memory.
      const std::uint64_t bs = b.stride(b.ndim() - 1);
      for (std::uint64_t j = 0; j < group_out_; ++j) yg[j] += b.data()[j * bs];
    }
  }
  return true;
}

}  // namespace dfn
