/*
 * Applies a stored per-channel scale and shift to tensors, either into a new tensor or over the
 * values where they lie. The create functions run check before set, and the run-time paths rely on
 * that order for readable, finite parameters. set tabulates the scales and shifts, and
 * channel_affine reads the table or repeats the same arithmetic when there is none. The forward
 * methods describe their shapes as a four-axis walk with strides and leave the loop to normalise,
 * while forward_in_place has a loop of its own over contiguous planes.
 */
#include "morvex/layers/batch_norm.hpp"

#include <cmath>
#include <new>

#include "morvex/layers/layer_support.hpp"
#include "qor-common/fatal.hpp"

namespace morvex {
namespace batch_norm_detail {

using qor_common::Result;

namespace {

// The index is scaled by the last-axis stride, so a tensor whose values do not lie side by side is
// read correctly: with stride 2, channel 3 is data()[6].
float channel_value(const Tensor* t, std::uint64_t c) {
  return t->data()[c * t->stride(t->ndim() - 1)];
}

// Normalisation folded into y = x * scale + shift, so subtracting the mean, dividing by the
// deviation and applying weight and bias cost one product and one sum per value.
struct Affine {
  float scale;
  float shift;
};

// The sum, its square root, the quotient, then the product; the shift from that scale.
inline Affine affine(const BatchNormWeights& w, std::uint64_t c, float eps) {
  // eps goes under the root, so a variance of 0 still gives a finite root reciprocal when eps is
  // large enough. With variance 3, eps 1, weight 4, bias 1 and mean 2 the root is 2, the scale 2
  // and the shift 1 - 2 * 2 = -3; an input equal to the mean then gives 2 * 2 - 3 = 1, the bias.
  const float root = std::sqrt(channel_value(w.running_var, c) + eps);
  // The reciprocal is rounded before the product. Writing weight / root instead could change the
  // last bits of the results.
  const float scale = (1.0f / root) * channel_value(w.weight, c);
  const float shift = channel_value(w.bias, c) - channel_value(w.running_mean, c) * scale;
  return {scale, shift};
}

}  // namespace

Result<void> BatchNormBase::check(std::string_view layer, std::uint64_t num_features, float eps,
                                  const BatchNormWeights& weights) {
  // These four checks must come before the loop, which reads the tensors through channel_value.
  // The pointers are dereferenced here, so they have to be set by the caller.
  QOR_TRY(layers_detail::check_channel_values(layer, "weight", *weights.weight, num_features));
  QOR_TRY(layers_detail::check_channel_values(layer, "bias", *weights.bias, num_features));
  QOR_TRY(layers_detail::check_channel_values(layer, "running_mean", *weights.running_mean,
                                              num_features));
  QOR_TRY(layers_detail::check_channel_values(layer, "running_var", *weights.running_var,
                                              num_features));
  // A negative or non-finite variance, or a scale or shift that is not finite, would make
  // every output of the channel NaN or infinite from the first frame on.
  for (std::uint64_t c = 0; c < num_features; ++c) {
    const float var = channel_value(weights.running_var, c);
    // The isfinite test also catches NaN, which the comparison with 0 alone would let through.
    if (!std::isfinite(var) || var < 0.0f) {
      return qor_common::fail("{}: running_var[{}] is {}, expected a finite value of at least 0",
                              layer, c, var);
    }
    // Uses the same function as set, so the values tested here are the ones applied later. A
    // variance of 0 with eps 0 passes the test above but makes the reciprocal infinite, and is
    // refused here.
    const Affine a = affine(weights, c, eps);
    if (!std::isfinite(a.scale) || !std::isfinite(a.shift)) {
      return qor_common::fail("{}: channel {} gives the scale {} and the shift {}, not finite",
                              layer, c, a.scale, a.shift);
    }
  }
  return {};
}

// Copies the struct of pointers, not the tensors behind them, so the tensors must outlive the
// layer. Nothing is validated here; check has to have passed.
void BatchNormBase::set(const BatchNormWeights& weights, std::uint64_t num_features, float eps) {
  weights_ = weights;
  num_features_ = num_features;
  eps_ = eps;
  // A failed allocation is not an error: affine_ stays null and channel_affine computes the pair
  // on demand, at the cost of a square root per channel and batch entry.
  float* values = new (std::nothrow) float[2 * num_features];
  if (values == nullptr) return;
  for (std::uint64_t c = 0; c < num_features; ++c) {
    const Affine a = affine(weights, c, eps);
    values[c] = a.scale;
    values[num_features + c] = a.shift;
  }
  // The table is read-only from here on, so copies of the layer can share it. With 3 features, the
  // scales are at 0 to 2 and the shifts at 3 to 5.
  affine_ = std::shared_ptr<const float[]>(values);
}

void BatchNormBase::channel_affine(std::uint64_t c, float& scale, float& shift) const {
  if (affine_) {
    scale = affine_[c];
    // The offset is the layer's feature count, not the channel count of the input, which may be
    // smaller.
    shift = affine_[num_features_ + c];
    return;
  }
  const Affine a = affine(weights_, c, eps_);
  scale = a.scale;
  shift = a.shift;
}

void BatchNormBase::normalise(const TensorRecord& input, float* output, const Slots& sizes,
                              const Slots& strides) const {
  const auto [entries, channels, rows, cols] = sizes;
  // The construction checks make channel c < num_features readable in every tensor.
  QOR_CHECK(channels <= num_features_, "batch normalisation of {} channels with {} features",
            channels, num_features_);
  const float* src = input.data();
  const std::uint64_t sk = strides[3];
  float* dst = output;
  for (std::uint64_t n = 0; n < entries; ++n) {
    for (std::uint64_t c = 0; c < channels; ++c) {
      float scale = 0.0f, shift = 0.0f;
      channel_affine(c, scale, shift);
      for (std::uint64_t r = 0; r < rows; ++r, dst += cols) {
        // Without this, cols - 1 below would wrap around to the largest unsigned value.
        if (cols == 0) continue;
        const std::uint64_t base = n * strides[0] + c * strides[1] + r * strides[2];
        // Checking the last index covers the row, because offsets grow with i. With base 10, four
        // columns and stride 2 the loop reads 10, 12, 14 and 16, and 16 is what is checked.
        MORVEX_CHECK_INDEX(base + (cols - 1) * sk, input.len());
        const float* in = src + base;
        if (sk == 1) {
          for (std::uint64_t i = 0; i < cols; ++i) dst[i] = in[i] * scale + shift;
        } else {
          for (std::uint64_t i = 0; i < cols; ++i) dst[i] = in[i * sk] * scale + shift;
        }
      }
    }
  }
}

}  // namespace batch_norm_detail

qor_common::Result<BatchNorm2d> BatchNorm2d::create(std::uint64_t num_features, float eps,
                                                    const BatchNormWeights& weights) {
  // A failure returns here, before a layer object exists.
  QOR_TRY(check("BatchNorm2d", num_features, eps, weights));
  BatchNorm2d layer;
  layer.set(weights, num_features, eps);
  return layer;
}

TensorMut BatchNorm2d::forward(ArenaContext& context, TensorMut input) const {
  QOR_CHECK(input.ndim() == 4, "BatchNorm2d input has {} axes, expected 4", input.ndim());
  const std::uint64_t n = input.dim(0), c = input.dim(1), h = input.dim(2), w = input.dim(3);
  // The memory is uninitialised, and normalise fills it completely, in order, whatever the strides
  // of the input.
  TensorMut output = TensorMut::heap_uninit(context, Dims{n, c, h, w});
  if (input.is_standard_layout()) {
    // Each plane is one run of h * w values.
    normalise(input, output.data(), {n, c, 1, h * w}, {c * h * w, h * w, 0, 1});
  } else {
    normalise(input, output.data(), input.shape(), input.strides());
  }
  // normalise reads straight from the input's memory, so the release has to wait until it is done.
  input.release();
  return output;
}

void BatchNorm2d::forward_in_place(TensorMut& tensor, Activation activation) const {
  QOR_CHECK(tensor.ndim() == 4 && tensor.is_standard_layout(),
            "BatchNorm2d in place on {} axes, contiguous {}", tensor.ndim(),
            tensor.is_standard_layout());
  const std::uint64_t n = tensor.dim(0), c = tensor.dim(1);
  const std::uint64_t plane = tensor.dim(2) * tensor.dim(3);
  QOR_CHECK(c <= num_features_, "batch normalisation of {} channels with {} features", c,
            num_features_);
  float* data = tensor.data();
  const bool relu = activation == Activation::Relu;
  for (std::uint64_t e = 0; e < n; ++e) {
    for (std::uint64_t ch = 0; ch < c; ++ch, data += plane) {
      float scale = 0.0f, shift = 0.0f;
      channel_affine(ch, scale, shift);
      // The product, then the sum, then the activation: the same values as the separate
      // passes, one read and one write of the plane.
      if (relu) {
        for (std::uint64_t i = 0; i < plane; ++i) {
          const float y = data[i] * scale + shift;
          // A NaN also becomes 0 here, because the comparison is false for it.
          data[i] = y > 0.0f ? y : 0.0f;
        }
      } else {
        for (std::uint64_t i = 0; i < plane; ++i) data[i] = data[i] * scale + shift;
      }
    }
  }
  // ReLU was applied in the loop and Linear changes nothing, so neither may trigger this second
  // pass.
  if (!relu && activation != Activation::Linear) tensor.apply_activation(activation);
}

qor_common::Result<BatchNorm1d> BatchNorm1d::create(std::uint64_t num_features, float eps,
                                                    const BatchNormWeights& weights) {
  QOR_TRY(check("BatchNorm1d", num_features, eps, weights));
  BatchNorm1d layer;
  layer.set(weights, num_features, eps);
  return layer;
}

TensorMut BatchNorm1d::forward(ArenaContext& context, TensorMut input) const {
  const std::uint64_t rank = input.ndim();
  if (rank != 2 && rank != 3) {
    QOR_FATAL("internal error: entered unreachable code: input rank is checked above");
  }
  TensorMut output = TensorMut::heap_uninit(context, Dims(input.dims()));
  // Both ranks go through normalise with a single row per channel, so the row stride of 0 has no
  // effect. Channels are found through stride(1), which also serves a [N, C] input whose channels
  // are not adjacent.
  const std::uint64_t n = input.dim(0), c = input.dim(1);
  if (rank == 3) {
    // [N, C, L]: one run of L values per entry and channel.
    normalise(input, output.data(), {n, c, 1, input.dim(2)},
              {input.stride(0), input.stride(1), 0, input.stride(2)});
  } else {
    // [N, C]: the channel is the last axis; every value is its own run.
    normalise(input, output.data(), {n, c, 1, 1}, {input.stride(0), input.stride(1), 0, 1});
  }
  input.release();
  return output;
}

}  // namespace morvex
