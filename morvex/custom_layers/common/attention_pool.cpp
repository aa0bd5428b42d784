/*
 * Turns a sequence of frames into one output vector per batch entry by a learned weighted average
 * followed by a small stack of linear layers. Creation validates the sizes and tensors first, so
 * the forward pass can rely on layers whose widths chain together. In the forward pass the
 * normalised frames serve twice, as input to the scoring layer and as the values being averaged,
 * so they stay alive until the sum is done.
 */
#include "morvex/custom_layers/common/attention_pool.hpp"

#include <cmath>
#include <cstring>

#include "morvex/custom_layers/common/checks.hpp"
#include "morvex/custom_layers/common/conv_norm_act.hpp"
#include "qor-common/fatal.hpp"

namespace morvex {

using qor_common::fail;
using qor_common::Result;

namespace {

constexpr float NORM_EPS = 1e-5f;

// Prefixes a layer's refusal with the part of the head it belongs to, since the layer itself does
// not know its role.
Result<Linear> linear(const qormodel::LinearParams& p, std::uint64_t in, std::uint64_t out,
                      std::string_view what) {
  auto layer = Linear::create(p.weight, p.bias, in, out);
  if (!layer.ok()) return fail("AttentionPool {}: {}", what, layer.error().message);
  return layer;
}

}  // namespace

AttentionPoolConfig attention_pool_config(const qormodel::AudioInsightCrnnHeadConfig& head,
                                          std::uint64_t input_size, std::uint64_t output_size) {
  AttentionPoolConfig c;
  for (std::size_t k = 0; k < ATTENTION_POOL_MAX_HIDDEN; ++k)
    c.hidden_sizes[k] = head.hidden_sizes[k];
  c.input_size = input_size;
  c.output_size = output_size;
  c.temperature = head.temperature;
  c.hidden_activation = to_activation(head.hidden_activation);
  c.output_activation = to_activation(head.output_activation);
  return c;
}

Result<AttentionPool> AttentionPool::create(const AttentionPoolConfig& config,
                                            const qormodel::AttentionPoolParams& params) {
  // A temperature of 0 or a NaN makes every score NaN without any other sign.
  if (!std::isfinite(config.temperature) || !(config.temperature > 0.0f))
    return fail("AttentionPool: temperature {} is not a finite value above 0", config.temperature);
  // Counts the present sizes wherever they stand; the loop below then finds gaps. Sizes {64,
  // absent, 32} give a count of 2, and index 1 is refused because it is absent.
  std::uint64_t hidden_count = 0;
  for (const auto& size : config.hidden_sizes) hidden_count += size.has_value() ? 1 : 0;
  const std::uint64_t d = config.input_size;
  std::array<std::optional<Linear>, ATTENTION_POOL_MAX_HIDDEN> hidden;
  // Input width of the next layer: D at first, then the size of the last hidden layer. Without
  // hidden layers the output layer therefore takes D values.
  std::uint64_t width = d;
  for (std::uint64_t k = 0; k < hidden_count; ++k) {
    if (!config.hidden_sizes[k]) return fail("Expected layer config");
    if (!params.hidden[k]) return fail("Expected params");
    auto layer = linear(*params.hidden[k], width, *config.hidden_sizes[k],
                        qor_common::format("hidden layer {}", k));
    if (!layer.ok()) return qor_common::unexpected(layer.error());
    hidden[k] = layer.value();
    width = *config.hidden_sizes[k];
  }
  // Scoring reads the normalised frames, not the hidden layers' output, so its input width is D
  // whatever the hidden sizes are.
  auto attention = linear(params.attention, d, 1, "attention");
  if (!attention.ok()) return qor_common::unexpected(attention.error());
  QOR_TRY(checks::optional_vector(params.norm_weight, d, "AttentionPool norm_weight"));
  QOR_TRY(checks::optional_vector(params.norm_bias, d, "AttentionPool norm_bias"));
  auto norm = LayerNorm::create(d, NORM_EPS, &params.norm_weight, &params.norm_bias);
  if (!norm.ok()) return fail("AttentionPool: {}", norm.error().message);
  auto output = linear(params.output, width, config.output_size, "output");
  if (!output.ok()) return qor_common::unexpected(output.error());
  return AttentionPool(attention.value(), norm.value(), output.value(), hidden_count, hidden,
                       config);
}

TensorMut AttentionPool::forward(ArenaContext& context, TensorMut input) const {
  // At least three axes are needed, or rank - 3 below would wrap around.
  MORVEX_CHECK_INDEX(2, input.ndim());
  const std::uint64_t rank = input.ndim();
  const std::uint64_t b = input.dim(rank - 3), t = input.dim(rank - 2), d = input.dim(rank - 1);
  QOR_CHECK(d == norm_.normalized_size(), "AttentionPool input of width {}, the head takes {}", d,
            norm_.normalized_size());
  TensorMut h = norm_.forward(context, std::move(input));  // [B, T, D], contiguous
  h.reshape(Dims{b, t, d});
  // Only a view is handed over, because h is read again for the weighted sum.
  TensorMut s = attention_.forward(context, h.view_mut());  // [B, T, 1]
  // Dropping the last axis of size 1 makes the frames the last axis, so each batch entry gets its
  // own weights.
  s.reshape(Dims{b, t});
  float* scores = s.data();
  for (std::uint64_t i = 0; i < b * t; ++i) scores[i] = scores[i] / temperature_;
  s.softmax();

  // The weights apply to the normalised frames. Each sum runs over the frames in order.
  TensorMut p = TensorMut::temporary_uninit(context, Dims{b, d});
  const float* frames = h.data();
  float* pooled = p.data();
  // The sums accumulate into uninitialised memory, so it must be cleared first; this also yields
  // the zero vector when there are no frames.
  if (b * d > 0) std::memset(pooled, 0, b * d * sizeof(float));
  for (std::uint64_t n = 0; n < b; ++n) {
    float* acc = pooled + n * d;
    for (std::uint64_t k = 0; k < t; ++k) {
      const float weight = scores[n * t + k];
      const float* frame = frames + (n * t + k) * d;
      for (std::uint64_t j = 0; j < d; ++j) acc[j] += frame[j] * weight;
    }
  }
  s.release();
  h.release();

  for (std::uint64_t k = 0; k < hidden_count_; ++k) {
    // Creation fills each entry below hidden_count_, so an empty one means that invariant was
    // broken.
    if (!hidden_[k]) QOR_FATAL("Expected hidden layer");
    p = hidden_[k]->forward(context, std::move(p));
    p.apply_activation(hidden_activation_);
  }
  TensorMut y = output_.forward(context, std::move(p));
  y.apply_activation(output_activation_);
  return y;
}

}  // namespace morvex
