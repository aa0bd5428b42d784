/*
 * Normalises rows in two stages: create checks the parameters once and returns errors as values,
 * and forward then relies on those checks while it computes. The layer keeps bare pointers to the
 * caller's weight and bias, so both tensors must outlive it. forward treats the input as count / d
 * dense rows whatever its rank, writes them to a new output and releases the input at the end.
 */
#include "morvex/layers/layer_norm.hpp"

#include <cmath>

#include "morvex/layers/layer_support.hpp"
#include "qor-common/fatal.hpp"

namespace morvex {

qor_common::Result<LayerNorm> LayerNorm::create(std::uint64_t normalized_size, float eps,
                                                const Tensor* weight, const Tensor* bias) {
  if (normalized_size == 0) return qor_common::fail("LayerNorm: normalized_size is 0");
  const bool has_weight = layers_detail::present(weight);
  const bool has_bias = layers_detail::present(bias);
  if (has_weight) {
    // The false accepts a tensor longer than normalized_size; forward reads only its first d
    // values.
    QOR_TRY(layers_detail::check_flat_values("LayerNorm", "weight", *weight, normalized_size,
                                             false));
  }
  if (has_bias) {
    QOR_TRY(layers_detail::check_flat_values("LayerNorm", "bias", *bias, normalized_size, false));
  }
  LayerNorm layer;
  layer.normalized_size_ = normalized_size;
  layer.weight_ = has_weight ? weight : nullptr;
  layer.bias_ = has_bias ? bias : nullptr;
  layer.eps_ = eps;
  return layer;
}

TensorMut LayerNorm::forward(ArenaContext& context, TensorMut input) const {
  TensorMut copy;
  // The row loop steps by plain pointer arithmetic, so strided input must be made dense first.
  if (!input.is_standard_layout()) {
    copy = TensorMut::temporary_uninit(context, Dims(input.dims()));
    layers_detail::copy_elements(input, copy);
  }
  const TensorMut& work = copy.has_value() ? copy : input;
  TensorMut output = TensorMut::heap_uninit(context, Dims(work.dims()));

  const std::uint64_t d = normalized_size_;
  if (d == 0) QOR_FATAL("attempt to divide by zero");
  const std::uint64_t count = work.numel();
  // A partial last row would leave output values unwritten.
  QOR_CHECK(count % d == 0, "LayerNorm input of {} values is not a whole number of rows of {}",
            count, d);
  // Checking the last index covers the whole loop; an empty input skips it because count - 1 would
  // wrap.
  if (count > 0) MORVEX_CHECK_INDEX(count - 1, work.len());
  const float inv = 1.0f / static_cast<float>(d);
  const float* w = weight_ != nullptr ? weight_->data() : nullptr;
  const float* b = bias_ != nullptr ? bias_->data() : nullptr;
  const float* src = work.data();
  float* dst = output.data();
  for (std::uint64_t row = 0; row < count / d; ++row) {
    const float* x = src + row * d;
    float* y = dst + row * d;
    float sum = 0.0f;
    for (std::uint64_t i = 0; i < d; ++i) sum += x[i];
    const float mean = sum * inv;
    float squares = 0.0f;
    for (std::uint64_t i = 0; i < d; ++i) {
      const float diff = x[i] - mean;
      squares += diff * diff;
    }
    const float var = squares * inv;
    // A positive eps_ keeps r finite when a row's values are all equal and var is 0. With eps_ 0,
    // the row 1, 3 has mean 2, var 1 and r 1, giving -1, 1.
    const float r = 1.0f / std::sqrt(var + eps_);
    for (std::uint64_t i = 0; i < d; ++i) y[i] = (x[i] - mean) * r;
    if (w != nullptr) {
      for (std::uint64_t i = 0; i < d; ++i) y[i] *= w[i];
    }
    if (b != nullptr) {
      for (std::uint64_t i = 0; i < d; ++i) y[i] += b[i];
    }
  }
  // src points into copy or input, so both are released only after the last row is read.
  if (copy.has_value()) copy.release();
  input.release();
  return output;
}

}  // namespace morvex
