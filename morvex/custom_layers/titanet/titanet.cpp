/*
 * Turns a spectrum into a fixed-size embedding: normalised log mel features, a chain of Jasper
 * blocks, attentive pooling over time, then a norm and a 1x1 convolution. Creation first checks
 * that the needed records are present, then compares each tensor's shape with the fixed
 * architecture before the layer is built, so an error names the exact record path. In the forward
 * pass the feature map is handed from step to step, and most temporaries are released as soon as
 * their last reader is done. The frame count is kept up to the pooling, which collapses it, so the
 * embedding's size does not depend on the input's length.
 */
#include "morvex/custom_layers/titanet/titanet.hpp"

#include <cmath>
#include <initializer_list>

#include "morvex/custom_layers/common/checks.hpp"
#include "morvex/layers/matmul.hpp"
#include "qor-common/fatal.hpp"
#include "qormodel/codec.hpp"

namespace titanet {

using morvex::Dims;
using morvex::TensorMut;
using morvex::TensorRecord;
using qor_common::fail;
using qor_common::format;
using qor_common::Result;

namespace {

// Writes sizes as they appear in the error messages, for example "[1, 80, 257]"; an empty list
// gives "[]".
std::string dims_text(std::initializer_list<std::uint64_t> dims) {
  std::string s = "[";
  bool first = true;
  for (std::uint64_t d : dims) {
    if (!first) s += ", ";
    s += std::to_string(d);
    first = false;
  }
  return s + "]";
}

// A present tensor of exactly these sizes, in standard layout inside its values.
Result<void> expect_shape(const TensorRecord& t, std::initializer_list<std::uint64_t> dims,
                          const std::string& path) {
  if (!t.has_value()) return fail("TitaNet: {} is missing, expected {}", path, dims_text(dims));
  bool same = t.ndim() == dims.size();
  // The loop does not start when the axis counts differ, so t.dim(i) is not asked for an axis the
  // tensor lacks.
  for (std::size_t i = 0; same && i < dims.size(); ++i) same = t.dim(i) == dims.begin()[i];
  if (!same) {
    return fail("TitaNet: {} has shape {}, expected {}", path, morvex::checks::dims_text(t),
                dims_text(dims));
  }
  // Matching sizes are not enough: strides could still skip values or point past the end of the
  // stored data.
  if (!t.layout_in_bounds() || !t.is_standard_layout()) {
    return fail("TitaNet: {} of shape {} is not laid out densely inside its {} values", path,
                morvex::checks::dims_text(t), t.len());
  }
  return {};
}

// An absent tensor passes, but one that is present must be a vector of exactly n values.
Result<void> expect_optional(const TensorRecord& t, std::uint64_t n, const std::string& path) {
  if (!t.has_value()) return {};
  return expect_shape(t, {n}, path);
}

// Puts the record's path in front of a layer's own error and passes a built layer through
// unchanged.
template <class T>
Result<T> layer(Result<T> built, const std::string& path) {
  if (!built.ok()) return fail("TitaNet: {}: {}", path, built.error().message);
  return std::move(built).value();
}

Result<morvex::Conv1d> conv1d(const qormodel::Conv1dParams& p, const morvex::Conv1dConfig& cfg,
                              const std::string& path) {
  // The weight is stored flat, one row per output channel, with input channels per group times
  // kernel size as columns. A depthwise layer with 8 channels, 8 groups and kernel 3 has 8 / 8 * 3
  // = 3 columns.
  const std::uint64_t cols = cfg.in_channels / cfg.groups * cfg.kernel_size;
  QOR_TRY(expect_shape(p.weight, {cfg.out_channels, cols}, path + ".weight"));
  QOR_TRY(expect_optional(p.bias, cfg.out_channels, path + ".bias"));
  return layer(morvex::Conv1d::create(cfg, p.weight, &p.bias), path);
}

// A 1x1 plain convolution.
Result<morvex::Conv1d> pointwise(const qormodel::Conv1dParams& p, std::uint64_t in,
                                 std::uint64_t out, const std::string& path) {
  // Kernel size, groups and padding stay at the defaults of Conv1dConfig, and conv1d derives the
  // expected weight columns from them.
  morvex::Conv1dConfig cfg;
  cfg.in_channels = in;
  cfg.out_channels = out;
  return conv1d(p, cfg, path);
}

// Unlike a convolution's bias, none of the four vectors may be missing. The epsilon comes from the
// caller because the encoder and the pooling use different constants.
Result<morvex::BatchNorm1d> batch_norm(const qormodel::BatchNorm1dParams& p, std::uint64_t c,
                                       float eps, const std::string& path) {
  QOR_TRY(expect_shape(p.weight, {c}, path + ".weight"));
  QOR_TRY(expect_shape(p.bias, {c}, path + ".bias"));
  QOR_TRY(expect_shape(p.running_mean, {c}, path + ".running_mean"));
  QOR_TRY(expect_shape(p.running_var, {c}, path + ".running_var"));
  return layer(
      morvex::BatchNorm1d::create(c, eps, {&p.weight, &p.bias, &p.running_mean, &p.running_var}),
      path);
}

Result<morvex::Linear> linear(const qormodel::LinearParams& p, std::uint64_t in, std::uint64_t out,
                              const std::string& path) {
  // Linear weights are stored with inputs first, the opposite of the convolution weights above.
  QOR_TRY(expect_shape(p.weight, {in, out}, path + ".weight"));
  QOR_TRY(expect_optional(p.bias, out, path + ".bias"));
  return layer(morvex::Linear::create(p.weight, p.bias, in, out), path);
}

std::string block_path(std::uint64_t i) {
  return format("encoder.blocks[{}]", i);
}

// Every record the fixed architecture needs is present, before any shape is looked at.
Result<void> check_presence(const qormodel::ConvAsrEncoderParams& encoder) {
  // Walks only what BLOCK_TABLE asks for: records beyond a block's repeat count, or a residual
  // record where the table has none, are not looked at. ConvAsrEncoder::create dereferences the
  // block records on the strength of this check.
  for (std::uint64_t i = 0; i < BLOCK_COUNT; ++i) {
    const auto& block = encoder.blocks[i];
    if (!block) return fail("TitaNet: {} is absent: Params should exist", block_path(i));
    for (std::uint64_t j = 0; j < BLOCK_TABLE[i].repeat; ++j) {
      if (!block->conv_blocks[j]) {
        return fail("TitaNet: {}.conv_blocks[{}] is absent: Params should exist", block_path(i), j);
      }
    }
    if (BLOCK_TABLE[i].residual && !block->residual) {
      return fail("TitaNet: {}.residual is absent: JasperBlock residual params should exist",
                  block_path(i));
    }
  }
  return {};
}

// Sum of one row, added in order.
float row_sum(const float* v, std::uint64_t n) {
  // Float addition depends on its order, so summing in parallel lanes or backwards would change
  // the last bits of the means. An empty row gives 0.
  float s = 0.0f;
  for (std::uint64_t i = 0; i < n; ++i) s += v[i];
  return s;
}

// The variance floor of the pooling, which also replaces a NaN variance.
float floored_std(float var) {
  // The comparison is false for NaN, which therefore takes the floor. Written as var <
  // POOLING_STD_EPS ? POOLING_STD_EPS : var, it would let NaN through.
  return std::sqrt(var > POOLING_STD_EPS ? var : POOLING_STD_EPS);
}

}  // namespace

// --- mel features -------------------------------------------------------------------------

TensorMut MelFeatures::forward(morvex::ArenaContext& context, const TensorRecord& filterbank,
                               const float* spectrum, std::uint64_t bins, std::uint64_t frames) {
  QOR_CHECK(filterbank.ndim() == 3 && filterbank.dim(0) == 1 && filterbank.dim(2) == bins,
            "a mel filterbank of shape {} for {} bins", morvex::checks::dims_text(filterbank),
            bins);
  constexpr morvex::view::Range ALL{0, morvex::view::MAX};
  // Drops the leading axis of 1, leaving a mels x bins matrix to multiply with the bins x frames
  // power.
  morvex::Tensor matrix = filterbank.view({{0, 1}, ALL, ALL});
  matrix.set_ndim(2);
  const std::uint64_t mels = matrix.dim(0);
  const std::uint64_t n = bins * frames;

  TensorMut power = TensorMut::temporary_uninit(context, bins, frames);
  // The spectrum holds all real parts and then all imaginary parts, each as bins rows of frames
  // values. With 257 bins and 100 frames the imaginary half starts at float 25700.
  const float* re = spectrum;
  const float* im = spectrum + n;
  float* p = power.data();
  for (std::uint64_t i = 0; i < n; ++i) {
    // Taking the root and squaring it again rounds differently from using the sum of squares
    // directly, so removing the pair would change the low bits of the features.
    const float magnitude = std::sqrt(re[i] * re[i] + im[i] * im[i]);
    p[i] = magnitude * magnitude;
  }
  TensorMut mel = TensorMut::temporary_uninit(context, mels, frames);
  morvex::matmul(matrix, power, mel);
  power.release();

  TensorMut out = TensorMut::heap_uninit(context, Dims{mels, frames});
  // Each mel band is normalised over the whole input, so a frame's features depend on every other
  // frame and cutting the input into pieces gives different values.
  for (std::uint64_t m = 0; m < mels && frames > 0; ++m) {
    float* v = mel.data() + m * frames;
    float* o = out.data() + m * frames;
    // The factor is ln 10, which turns the base-10 logarithm into a natural one. A band without
    // power yields the logarithm of the guard itself.
    for (std::uint64_t t = 0; t < frames; ++t) v[t] = std::log10(v[t] + MEL_LOG_GUARD) * 2.3025851f;
    // One frame has no sample deviation, as the divisor frames - 1 would be 0. The expression
    // gives 0 for a finite value, while an infinity or NaN comes out as NaN.
    if (frames == 1) {
      o[0] = (v[0] - v[0] / 1.0f) / MEL_STD_EPS;
      continue;
    }
    const float mean = row_sum(v, frames) / static_cast<float>(frames);
    float squares = 0.0f;
    for (std::uint64_t t = 0; t < frames; ++t) squares += (v[t] - mean) * (v[t] - mean);
    // Sample deviation, with the epsilon added after the root, so a constant row divides 0 by the
    // epsilon and gives 0. Values 1 and 3 have mean 2 and squares 2, hence a deviation of about
    // 1.414 and outputs near -0.707 and 0.707.
    const float deviation = std::sqrt(squares / static_cast<float>(frames - 1)) + MEL_STD_EPS;
    for (std::uint64_t t = 0; t < frames; ++t) o[t] = (v[t] - mean) / deviation;
  }
  mel.release();
  return out;
}

// --- Jasper blocks ------------------------------------------------------------------------

Result<JasperBlock> JasperBlock::create(const BlockSpec& layout,
                                        const qormodel::JasperBlockParams& params,
                                        const std::string& path) {
  const std::uint64_t c = layout.channels;
  std::array<std::optional<JasperConvBlock>, MAX_REPEAT> subs;
  for (std::uint64_t i = 0; i < layout.repeat; ++i) {
    const std::string sub = format("{}.conv_blocks[{}]", path, i);
    if (!params.conv_blocks[i]) return fail("TitaNet: {} is absent: Params should exist", sub);
    const auto& record = *params.conv_blocks[i];
    // The first sub-block reads the block's input width; later ones read the output of the one
    // before.
    const std::uint64_t cs = i == 0 ? layout.in_channels : c;
    morvex::Conv1dConfig dw;
    dw.in_channels = cs;
    dw.out_channels = cs;
    // With a single channel, depthwise and plain convolution are the same thing, and the plain
    // kind is chosen.
    dw.groups = cs == 1 ? 1 : cs;
    dw.kernel_size = layout.kernel;
    dw.dilation = layout.dilation;
    // Keeps the frame count for odd kernels: kernel 7 with dilation 2 pads 6 on each side, and its
    // span of 2 * 6 = 12 uses that up. The residual sum in forward needs this, since its 1x1
    // branch does not change the length.
    dw.padding = layout.dilation * (layout.kernel - 1) / 2;
    dw.kind = cs == 1 ? morvex::ConvKind::Plain : morvex::ConvKind::Depthwise;
    auto depthwise = conv1d(record.depthwise, dw, sub + ".depthwise");
    if (!depthwise.ok()) return qor_common::unexpected(depthwise.error());
    auto point = pointwise(record.pointwise, cs, c, sub + ".pointwise");
    if (!point.ok()) return qor_common::unexpected(point.error());
    auto norm = batch_norm(record.norm, c, ENCODER_NORM_EPS, sub + ".norm");
    if (!norm.ok()) return qor_common::unexpected(norm.error());
    subs[i].emplace(JasperConvBlock{norm.value(), depthwise.value(), point.value()});
  }

  // Width of the gate's narrow middle layer: 256 channels with a reduction of 8 give 32.
  const std::uint64_t squeeze = c / layout.reduction;
  auto excite_1 = linear(params.excite_1, c, squeeze, path + ".excite_1");
  if (!excite_1.ok()) return qor_common::unexpected(excite_1.error());
  auto excite_2 = linear(params.excite_2, squeeze, c, path + ".excite_2");
  if (!excite_2.ok()) return qor_common::unexpected(excite_2.error());

  std::optional<JasperResidual> residual;
  if (layout.residual) {
    if (!params.residual) {
      return fail("TitaNet: {}.residual is absent: JasperBlock residual params should exist", path);
    }
    // The branch projects the block's input straight to c channels so that it can be added to the
    // main path.
    auto conv = pointwise(params.residual->conv, layout.in_channels, c, path + ".residual.conv");
    if (!conv.ok()) return qor_common::unexpected(conv.error());
    auto norm = batch_norm(params.residual->norm, c, ENCODER_NORM_EPS, path + ".residual.norm");
    if (!norm.ok()) return qor_common::unexpected(norm.error());
    residual.emplace(JasperResidual{norm.value(), conv.value()});
  }
  return JasperBlock(layout.repeat, SqueezeExcite{excite_1.value(), excite_2.value(), c},
                     std::move(subs), std::move(residual));
}

TensorMut JasperBlock::forward(morvex::ArenaContext& context, TensorMut input) const {
  QOR_CHECK(input.ndim() == 3, "JasperBlock input has {} axes, expected 3", input.ndim());
  // With a residual branch the block input stays alive for it; the first sub-block
  // reads it through a view instead of a copy.
  TensorMut y;
  for (std::uint64_t i = 0; i < repeat_; ++i) {
    if (!conv_blocks_[i]) QOR_FATAL("Block should exist");
    const JasperConvBlock& sub = *conv_blocks_[i];
    // A later sub-block consumes the previous result. The first one takes the input over only when
    // no residual branch will read it again.
    TensorMut in = i > 0 ? std::move(y) : residual_ ? input.view_mut() : std::move(input);
    y = sub.depthwise.forward(context, std::move(in));  // [B, Cs, T]
    y = sub.pointwise.forward(context, std::move(y));   // [B, C, T]
    y = sub.norm.forward(context, std::move(y));
    // The last sub-block skips its ReLU because the activation follows the gating and the residual
    // sum at the end.
    if (i + 1 < repeat_) y.relu();
  }

  // Squeeze and excitation: one gate per channel from its mean over time.
  const std::uint64_t batch = y.dim(0), channels = y.dim(1), frames = y.dim(2);
  // Channels go last because the linear layers work along the last axis.
  TensorMut s = TensorMut::temporary_uninit(context, Dims{batch, 1, channels});
  // Batch and channel share one index, since the rows of all channels lie one after another in
  // memory.
  for (std::uint64_t bc = 0; bc < batch * channels; ++bc) {
    s.data()[bc] = row_sum(y.data() + bc * frames, frames) / static_cast<float>(frames);
  }
  TensorMut h = excitation_.excite_1.forward(context, std::move(s));  // [B, 1, C / 8]
  h.relu();
  TensorMut g = excitation_.excite_2.forward(context, std::move(h));  // [B, 1, C]
  // The sigmoid bounds each gate to 0 to 1, so a channel can be damped but not amplified.
  g.sigmoid();
  TensorMut z = TensorMut::heap_uninit(context, Dims{batch, channels, frames});
  for (std::uint64_t bc = 0; bc < batch * channels; ++bc) {
    const float gate = g.data()[bc];
    const float* src = y.data() + bc * frames;
    float* dst = z.data() + bc * frames;
    for (std::uint64_t t = 0; t < frames; ++t) dst[t] = src[t] * gate;
  }
  g.release();
  y.release();

  if (residual_) {
    if (!input.has_value()) QOR_FATAL("Residual input should exist");
    // The last use of the input, which may be given away now that the sub-blocks are done with
    // their view of it.
    TensorMut r = residual_->conv.forward(context, std::move(input));
    r = residual_->norm.forward(context, std::move(r));
    // Adds element by element, so both branches must have the same batch, channels and frames.
    z.add(r);
    r.release();
  }
  z.relu();
  return z;
}

Result<ConvAsrEncoder> ConvAsrEncoder::create(const qormodel::ConvAsrEncoderParams& params) {
  // Must come before the loop, which dereferences the block records without testing them.
  QOR_TRY(check_presence(params));
  std::array<std::optional<JasperBlock>, BLOCK_COUNT> blocks;
  for (std::uint64_t i = 0; i < BLOCK_COUNT; ++i) {
    auto block = JasperBlock::create(BLOCK_TABLE[i], *params.blocks[i], block_path(i));
    if (!block.ok()) return qor_common::unexpected(block.error());
    blocks[i].emplace(std::move(block).value());
  }
  return ConvAsrEncoder(std::move(blocks));
}

// Blocks run in table order, each taking over the map of the one before, so no block output
// outlives its reader.
TensorMut ConvAsrEncoder::forward(morvex::ArenaContext& context, TensorMut input) const {
  TensorMut x = std::move(input);
  for (const auto& block : blocks_) {
    if (!block) QOR_FATAL("Block should exist");
    x = block->forward(context, std::move(x));
  }
  return x;
}

// --- attentive pooling --------------------------------------------------------------------

Result<AttentivePoolLayer> AttentivePoolLayer::create(const qormodel::TitaNetParams& params) {
  // Three times the encoder's channels, because attention_weights stacks the features, their means
  // and their deviations. With 3072 channels that makes 9216 inputs.
  auto conv_1 = pointwise(params.attention_conv_1, 3 * ENCODER_CHANNELS, ATTENTION_CHANNELS,
                          "attention_conv_1");
  if (!conv_1.ok()) return qor_common::unexpected(conv_1.error());
  auto norm =
      batch_norm(params.attention_norm, ATTENTION_CHANNELS, POOLING_NORM_EPS, "attention_norm");
  if (!norm.ok()) return qor_common::unexpected(norm.error());
  // Goes back to the encoder's channel count, which gives every channel its own weight at every
  // frame.
  auto conv_2 =
      pointwise(params.attention_conv_2, ATTENTION_CHANNELS, ENCODER_CHANNELS, "attention_conv_2");
  if (!conv_2.ok()) return qor_common::unexpected(conv_2.error());
  return AttentivePoolLayer(norm.value(), conv_1.value(), conv_2.value());
}

TensorMut AttentivePoolLayer::attention_weights(morvex::ArenaContext& context,
                                                const TensorMut& input) const {
  QOR_CHECK(input.ndim() == 3 && input.is_standard_layout(), "attentive pooling of a {}-axis input",
            input.ndim());
  const std::uint64_t batch = input.dim(0), channels = input.dim(1), frames = input.dim(2);
  const float n = static_cast<float>(frames);
  // [x; global mean; global standard deviation] along channels, each statistic repeated
  // over time.
  TensorMut a = TensorMut::temporary_uninit(context, Dims{batch, 3 * channels, frames});
  for (std::uint64_t b = 0; b < batch; ++b) {
    for (std::uint64_t c = 0; c < channels; ++c) {
      const float* x = input.data() + (b * channels + c) * frames;
      // The three parts lie channels * frames apart. With 4 channels and 10 frames in the first
      // batch entry, channel 1 writes its features from float 10, its mean from 50 and its
      // deviation from 90.
      float* row = a.data() + (b * 3 * channels + c) * frames;
      float* mean_row = row + channels * frames;
      float* std_row = mean_row + channels * frames;
      const float mean = row_sum(x, frames) / n;
      float squares = 0.0f;
      for (std::uint64_t t = 0; t < frames; ++t) squares += (x[t] - mean) * (x[t] - mean);
      // Divides by the frame count, not by one less as the mel features do, so a single frame
      // gives variance 0 and lands on the floor.
      const float deviation = floored_std(squares / n);
      for (std::uint64_t t = 0; t < frames; ++t) {
        row[t] = x[t];
        mean_row[t] = mean;
        std_row[t] = deviation;
      }
    }
  }
  // ReLU comes before the norm here, unlike in the Jasper blocks, and a tanh follows it; the
  // trained weights depend on this order.
  TensorMut h = attention_conv_1_.forward(context, std::move(a));  // [B, 128, T]
  h.relu();
  h = attention_norm_.forward(context, std::move(h));
  h.tanh();
  TensorMut w = attention_conv_2_.forward(context, std::move(h));  // [B, C, T]
  // The softmax turns the scores into the weights that forward uses for its sums over time; an
  // empty tensor skips it.
  if (w.numel() > 0) w.softmax();
  return w;
}

TensorMut AttentivePoolLayer::forward(morvex::ArenaContext& context, TensorMut input) const {
  // The input is only lent here, because the weighted sums below still read it.
  TensorMut w = attention_weights(context, input);
  const std::uint64_t batch = input.dim(0), channels = input.dim(1), frames = input.dim(2);
  TensorMut out = TensorMut::heap_uninit(context, Dims{batch, 2 * channels});
  for (std::uint64_t b = 0; b < batch; ++b) {
    // Each output row holds the means of all channels first and their deviations after them, so
    // 3072 channels give 6144 values.
    float* mu_row = out.data() + b * 2 * channels;
    float* sigma_row = mu_row + channels;
    for (std::uint64_t c = 0; c < channels; ++c) {
      const float* x = input.data() + (b * channels + c) * frames;
      const float* wt = w.data() + (b * channels + c) * frames;
      float mu = 0.0f;
      for (std::uint64_t t = 0; t < frames; ++t) mu += wt[t] * x[t];
      float var = 0.0f;
      // Needs the finished mean, hence a second pass over the frames. Weights 0.25 and 0.75 on
      // values 2 and 6 give mu = 5 and var = 0.25 * 9 + 0.75 * 1 = 3, before the floor and the
      // root.
      for (std::uint64_t t = 0; t < frames; ++t) var += wt[t] * ((x[t] - mu) * (x[t] - mu));
      mu_row[c] = mu;
      sigma_row[c] = floored_std(var);
    }
  }
  w.release();
  input.release();
  return out;
}

// --- the network --------------------------------------------------------------------------

Result<TitaNet> TitaNet::create(const qormodel::TitaNetParams& params, std::uint64_t bins) {
  // Presence is settled first, so a missing record is reported as such before the scan for
  // non-finite values or any shape check.
  QOR_TRY(check_presence(params.encoder));
  QOR_TRY(qormodel::check_finite_tensors(params, "TitaNet"));
  // Ties the filterbank to the caller's bin count, the same count that forward later passes to
  // MelFeatures.
  QOR_TRY(expect_shape(params.mel_filterbank, {1, MEL_BANDS, bins}, "mel_filterbank"));
  auto encoder = ConvAsrEncoder::create(params.encoder);
  if (!encoder.ok()) return qor_common::unexpected(encoder.error());
  auto pooling = AttentivePoolLayer::create(params);
  if (!pooling.ok()) return qor_common::unexpected(pooling.error());
  auto norm = batch_norm(params.embedding_norm, POOLED_SIZE, POOLING_NORM_EPS, "embedding_norm");
  if (!norm.ok()) return qor_common::unexpected(norm.error());
  auto conv = pointwise(params.embedding_conv, POOLED_SIZE, EMBEDDING_SIZE, "embedding_conv");
  if (!conv.ok()) return qor_common::unexpected(conv.error());
  return TitaNet(params, bins, std::move(encoder).value(), std::move(pooling).value(), norm.value(),
                 conv.value());
}

TensorMut TitaNet::forward(morvex::ArenaContext& context, const float* spectrum,
                           std::uint64_t frames) const {
  // With no frames, the means over time in the encoder and the pooling would divide by zero.
  QOR_CHECK(frames >= 1, "TitaNet runs on at least one frame");
  TensorMut f = MelFeatures::forward(context, *filterbank_, spectrum, bins_, frames);
  // Adds the batch axis that the encoder expects; the features come out as bands x frames.
  f.reshape(Dims{1, MEL_BANDS, frames});
  TensorMut e = encoder_.forward(context, std::move(f));  // [1, 3072, T]
  TensorMut p = pooling_.forward(context, std::move(e));  // [1, 6144]
  // Treats the pooled vector as a sequence of one frame, so that the channel-wise norm and the 1x1
  // convolution can be applied to it.
  p.reshape(Dims{1, POOLED_SIZE, 1});
  TensorMut q = embedding_norm_.forward(context, std::move(p));
  // The embedding is returned as the convolution gives it, without scaling to unit length, and
  // keeps its time axis of 1.
  return embedding_conv_.forward(context, std::move(q));  // [1, 192, 1]
}

}  // namespace titanet
