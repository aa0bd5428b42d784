/*
 * Turns model records into runnable convolution blocks and runs them on feature maps. The
 * factories settle every choice once: which padding the convolution does itself, how many groups
 * it has, and which stages exist; a forward pass only follows the stored result. Bad
 * configurations come back as errors from the factories, while the forward passes use fatal
 * checks. Each stage hands its output to the next, and temporaries are released in reverse order
 * of creation as soon as the next stage has read them.
 */
#include "morvex/custom_layers/common/conv_norm_act.hpp"

#include <numeric>

#include "morvex/tensor/pad.hpp"
#include "qor-common/fatal.hpp"

namespace morvex {

using qor_common::fail;
using qor_common::Result;

namespace {

// Passed to every normalisation built here; batch normalisation adds it to the variance, so a
// running variance of zero does not divide by zero.
constexpr float NORM_EPS = 1e-5f;
// Kernel sizes and dilations above this are refused so that their products cannot overflow.
constexpr std::uint64_t MAX_KERNEL = std::uint64_t{1} << 31;

// A copy of `input` in standard layout when it is not in one already.
TensorMut standard_copy(ArenaContext& context, const TensorMut& input) {
  // An empty tensor means that no copy was needed; callers test has_value() and fall back to
  // `input`.
  if (input.is_standard_layout()) return TensorMut();
  TensorMut copy = TensorMut::temporary_uninit(context, Dims(input.dims()));
  copy.copy_from_tensor(input);
  return copy;
}

// `source` zero-padded around its last two axes into a new stack-arena tensor.
TensorMut padded_copy(ArenaContext& context, const TensorRecord& source, const BlockPadding& p) {
  // Room for four axes, which the axis checks in both forward passes guarantee; unused entries
  // stay zero and are cut off by the span below.
  std::array<std::uint64_t, 4> sizes{};
  const auto dims = source.dims();
  const std::uint64_t n = dims.size();
  for (std::uint64_t i = 0; i < n; ++i) sizes[i] = dims[i];
  // Counting from the end makes time and frequency right for both [C, T, F] and [N, C, T, F]. With
  // one frame before and one after, [1, 2, 4, 6] becomes [1, 2, 6, 6].
  sizes[n - 2] += p.time_before + p.time_after;
  sizes[n - 1] += p.freq_left + p.freq_right;
  TensorMut padded =
      TensorMut::temporary_uninit(context, Dims(std::span<const std::uint64_t>(sizes.data(), n)));
  pad::pad_into_tensor_with(source, padded,
                            Pads{p.freq_left, p.freq_right, p.time_before, p.time_after});
  return padded;
}

// The convolution's own output, which the normalisation and activation can overwrite.
bool fused_norm(const TensorMut& y) { return y.ndim() == 4 && y.is_standard_layout(); }

// An absent bias is an empty tensor in the record but a null pointer to the layer. The pointer
// leads into the record itself, so the argument must not be a temporary.
const Tensor* optional_tensor(const Tensor& t) { return t.has_value() ? &t : nullptr; }

// The 1x1 convolution after a separable block's grouped one.
Result<Conv2d> pointwise_conv(std::uint64_t in, std::uint64_t out,
                              const qormodel::Conv2dParams& params) {
  Conv2dConfig pc;
  pc.in_channels = in;
  pc.out_channels = out;
  return Conv2d::create(pc, params.weight, optional_tensor(params.bias));
}

}  // namespace

// Carries the number across unchanged, so both enumerations must give the same activation the same
// value; reordering one alone would silently select another function.
Activation to_activation(qormodel::Activation activation) {
  return static_cast<Activation>(static_cast<std::uint8_t>(activation));
}

Result<BatchNorm2d> make_batch_norm(const qormodel::BatchNorm2dParams& params,
                                    std::uint64_t channels) {
  BatchNormWeights w;
  w.weight = &params.weight;
  w.bias = &params.bias;
  w.running_mean = &params.running_mean;
  w.running_var = &params.running_var;
  return BatchNorm2d::create(channels, NORM_EPS, w);
}

Result<Conv2dNormAct> Conv2dNormAct::create(const Conv2dNormActConfig& config,
                                            const qormodel::Conv2dNormActParams& params) {
  const std::uint64_t kt = config.kernel_time, kf = config.kernel_freq;
  const std::uint64_t in = config.in_channels, out = config.out_channels;
  const std::uint64_t d = config.freq_dilation, lookahead = config.lookahead;
  // Must come first: kf - 1 would wrap around for a zero kernel, and the group arithmetic below
  // divides by `in`.
  if (kt == 0 || kf == 0 || in == 0 || out == 0 || config.freq_stride == 0 || d == 0)
    return fail(
        "Conv2dNormAct: kernel {}x{}, channels {} -> {}, frequency stride {} and dilation {} "
        "must all be at least 1",
        kt, kf, in, out, config.freq_stride, d);
  if (kt > MAX_KERNEL || kf > MAX_KERNEL ||
      d > MAX_KERNEL)
    return fail("Conv2dNormAct: kernel {}x{} with dilation {} is too large", kt, kf, d);

  std::uint64_t left = 0, right = 0;
  bool symmetric = false;
  if (config.freq_padding) {
    // Bins the dilated kernel spans beyond its first. Kernel 3 with dilation 2 gives 4, split 2
    // and 2; kernel 4 with dilation 1 gives 3, split 1 and 2, the odd bin going to the right.
    const std::uint64_t g = (kf - 1) * d;
    left = g / 2;
    right = g - left;
    symmetric = left == right;
  }
  BlockPadding padding;
  if (config.time_padding) {
    // Without this check the unsigned subtraction below would wrap. Kernel 3 with lookahead 1
    // gives one frame before and one after, so the frame count is kept.
    if (lookahead >= kt)
      return fail("Conv2dNormAct: lookahead {} is not below the time kernel {}", lookahead, kt);
    padding.time_before = kt - lookahead - 1;
    padding.time_after = lookahead;
  }
  // The convolution takes one padding value for both sides of an axis, so only an even split can
  // be left to it. An uneven one goes into `padding` and costs a padded copy in forward.
  const std::uint64_t conv_freq_pad = symmetric ? left : 0;
  if (!symmetric) {
    padding.freq_left = left;
    padding.freq_right = right;
  }

  // For 6 -> 4 channels this is 2 groups; for 1 -> 64 it is 1, so a block configured as separable
  // becomes a plain convolution without a pointwise one.
  std::uint64_t groups = config.separable ? std::gcd(in, out) : 1;
  ConvKind kind = ConvKind::Plain;
  bool needs_pointwise = false;
  if (groups <= 1) {
    groups = 1;
  } else {
    kind = groups != in ? ConvKind::Grouped
                        : (out % in == 0 ? ConvKind::Depthwise : ConvKind::Grouped);
    // The pointwise convolution mixes the channels that grouping kept apart. A 1x1 grouped kernel
    // goes without it, and a pointwise record is then not read.
    needs_pointwise = !(kt == 1 && kf == 1);
  }
  // Has to precede the dereference of params.pointwise below; the norm check does the same for
  // params.norm.
  if (needs_pointwise && !params.pointwise)
    return fail("Conv2dNormAct is configured with a separable layer but no weights were provided");
  if (config.norm && !params.norm)
    return fail("Conv2dNormAct is configured with a norm layer but no weights were provided");
  if (config.activation == Activation::LeakyRelu)
    return fail("LeakyReLU activation is not supported in Conv2dNormAct");

  Conv2dConfig cc;
  cc.in_channels = in;
  cc.out_channels = out;
  cc.groups = groups;
  cc.kernel_size = {kt, kf};
  cc.stride = {1, config.freq_stride};
  // Time padding is never left to the convolution, because lookahead can make its two sides
  // differ; it is in `padding` instead.
  cc.padding = {0, conv_freq_pad};
  cc.dilation = {1, d};
  cc.kind = kind;
  auto conv = Conv2d::create(cc, params.conv.weight, optional_tensor(params.conv.bias));
  if (!conv.ok()) return qor_common::unexpected(conv.error());

  std::optional<Conv2d> pointwise;
  if (needs_pointwise) {
    // The grouped convolution already gives `out` channels, so this one keeps the count.
    auto pw = pointwise_conv(out, out, *params.pointwise);
    if (!pw.ok()) return qor_common::unexpected(pw.error());
    pointwise.emplace(std::move(pw).value());
  }
  std::optional<BatchNorm2d> norm;
  if (config.norm) {
    auto bn = make_batch_norm(*params.norm, out);
    if (!bn.ok()) return qor_common::unexpected(bn.error());
    norm.emplace(std::move(bn).value());
  }
  // All-zero padding is stored as absent, which lets forward skip the padded copy, as with a time
  // kernel of 1 and no lookahead.
  return Conv2dNormAct(padding.any() ? std::optional<BlockPadding>(padding) : std::nullopt,
                       std::move(conv).value(), std::move(pointwise), std::move(norm),
                       config.activation, in, out);
}

// Adds the explicit padding here and leaves the convolution's own padding, stride and dilation to
// it. The later stages do not change frames or bins. Kernel 3 with lookahead 1 sees 4 + 2 = 6
// frames and gives 4.
Result<FeatureSize> Conv2dNormAct::output_size(std::uint64_t time, std::uint64_t freq) const {
  const BlockPadding p = padding_.value_or(BlockPadding{});
  auto hw = conv_.output_size(time + p.time_before + p.time_after,
                              freq + p.freq_left + p.freq_right);
  if (!hw.ok()) return qor_common::unexpected(hw.error());
  return FeatureSize{out_channels_, hw.value()[0], hw.value()[1]};
}

TensorMut Conv2dNormAct::forward(ArenaContext& context, TensorMut input) const {
  QOR_CHECK(input.ndim() == 3 || input.ndim() == 4, "Conv2dNormAct input of {} axes",
            input.ndim());
  TensorMut copy = standard_copy(context, input);
  TensorMut y;
  if (padding_) {
    TensorMut padded = padded_copy(context, copy.has_value() ? copy : input, *padding_);
    // Passed as a view, so `padded` still owns its memory and can be released before the later
    // layers run.
    y = conv_.forward(context, padded.view_mut());
    padded.release();
  } else {
    y = conv_.forward(context, copy.has_value() ? copy.view_mut() : std::move(input));
  }
  copy.release();
  input.release();
  if (pointwise_) y = pointwise_->forward(context, std::move(y));
  if (activation_ && *activation_ == Activation::LeakyRelu)
    QOR_FATAL("LeakyReLU activation is not supported in Conv2dNormAct");
  const Activation activation = activation_.value_or(Activation::Linear);
  // With four axes in standard layout, normalisation and activation overwrite `y` together.
  // Otherwise the norm makes a new tensor and the activation follows separately; the result must
  // be the same either way.
  if (norm_ && fused_norm(y)) {
    norm_->forward_in_place(y, activation);
    return y;
  }
  if (norm_) y = norm_->forward(context, std::move(y));
  y.apply_activation(activation);
  return y;
}

Result<Conv2dNormActPixelShuffle> Conv2dNormActPixelShuffle::create(
    BlockPadding padding, Conv2d conv, std::optional<Conv2d> pointwise,
    std::optional<BatchNorm2d> norm, std::uint64_t norm_channels, std::uint64_t factor,
    std::uint64_t channels, std::optional<Activation> activation) {
  if (factor == 0 || channels == 0)
    return fail("Conv2dNormActPixelShuffle: factor {} and channels {} must be at least 1", factor,
                channels);
  // Linear is refused too: a block without activation must pass an absent value.
  if (activation && *activation != Activation::Relu && *activation != Activation::Silu)
    return fail("Unsupported activation");
  const std::uint64_t shuffled = factor * channels;
  // Unsigned multiplication wraps, so dividing back reveals it; `factor` is known to be nonzero
  // here.
  if (shuffled / factor != channels)
    return fail("Conv2dNormActPixelShuffle: factor {} times {} channels overflows", factor,
                channels);
  const std::uint64_t conv_out = conv.config().out_channels;
  if (pointwise && pointwise->config().in_channels != conv_out)
    return fail("Conv2dNormActPixelShuffle: pointwise convolution takes {} channels, the "
                "convolution gives {}",
                pointwise->config().in_channels, conv_out);
  const std::uint64_t produced = pointwise ? pointwise->config().out_channels : conv_out;
  if (produced != shuffled)
    return fail("Conv2dNormActPixelShuffle: the convolutions give {} channels, expected {} "
                "(factor {} times {} channels)",
                produced, shuffled, factor, channels);
  // `norm_channels` counts only when there is a norm; without one, callers may pass 0.
  if (norm && norm_channels != shuffled)
    return fail("Conv2dNormActPixelShuffle: normalisation over {} channels, expected {}",
                norm_channels, shuffled);
  return Conv2dNormActPixelShuffle(padding, std::move(norm), std::move(pointwise), factor,
                                   channels, std::move(conv), activation);
}

Result<Conv2dNormActPixelShuffle> Conv2dNormActPixelShuffle::upsampler(
    std::uint64_t kt, std::uint64_t kf, std::uint64_t channels, bool separable,
    const qormodel::Conv2dNormActParams& params) {
  if (kt == 0 || kf == 0 || channels == 0)
    return fail("Conv2dNormActPixelShuffle: kernel {}x{} and channels {} must be at least 1", kt,
                kf, channels);
  if (separable && !params.pointwise)
    return fail("Conv2dNormAct is configured with a separable layer but no weights were provided");
  if (!params.norm)
    return fail("Conv2dNormAct is configured with a norm layer but no weights were provided");
  const std::uint64_t doubled = 2 * channels;
  BlockPadding padding;
  // Kernel 4 pads one bin left and two right. Time is padded only before, so no output frame
  // depends on a later one. Even an equal split is padded explicitly here, unlike in
  // Conv2dNormAct::create.
  padding.freq_left = (kf - 1) / 2;
  padding.freq_right = kf - 1 - padding.freq_left;
  padding.time_before = kt - 1;

  Conv2dConfig cc;
  cc.in_channels = channels;
  cc.kernel_size = {kt, kf};
  std::optional<Conv2d> pointwise;
  if (separable) {
    cc.out_channels = channels;
    cc.groups = channels;
    // One channel means one group, which is a plain convolution; the pointwise one from 1 to 2
    // channels is still needed.
    cc.kind = channels == 1 ? ConvKind::Plain : ConvKind::Depthwise;
    auto pw = pointwise_conv(channels, doubled, *params.pointwise);
    if (!pw.ok()) return qor_common::unexpected(pw.error());
    pointwise.emplace(std::move(pw).value());
  } else {
    cc.out_channels = doubled;
  }
  auto conv = Conv2d::create(cc, params.conv.weight, optional_tensor(params.conv.bias));
  if (!conv.ok()) return qor_common::unexpected(conv.error());
  auto norm = make_batch_norm(*params.norm, doubled);
  if (!norm.ok()) return qor_common::unexpected(norm.error());
  return create(padding, std::move(conv).value(), std::move(pointwise), std::move(norm).value(),
                doubled, 2, channels, Activation::Relu);
}

Result<FeatureSize> Conv2dNormActPixelShuffle::output_size(std::uint64_t time,
                                                           std::uint64_t freq) const {
  auto hw = conv_.output_size(time + padding_.time_before + padding_.time_after,
                              freq + padding_.freq_left + padding_.freq_right);
  if (!hw.ok()) return qor_common::unexpected(hw.error());
  // Each bin of the convolution becomes `factor_` bins: 5 bins with factor 2 give 10. Dividing
  // back catches a wrapped product.
  const std::uint64_t bins = hw.value()[1] * factor_;
  if (bins / factor_ != hw.value()[1])
    return fail("Conv2dNormActPixelShuffle: {} bins times factor {} overflows", hw.value()[1],
                factor_);
  return FeatureSize{channels_, hw.value()[0], bins};
}

TensorMut Conv2dNormActPixelShuffle::forward(ArenaContext& context, TensorMut input) const {
  QOR_CHECK(input.ndim() == 4, "pixel-shuffle block input of {} axes", input.ndim());
  TensorMut copy = standard_copy(context, input);
  // Made even when the padding is all zero, so the convolution works on this copy and not on
  // `input`.
  TensorMut padded = padded_copy(context, copy.has_value() ? copy : input, padding_);
  TensorMut y = conv_.forward(context, padded.view_mut());
  padded.release();
  copy.release();
  if (pointwise_) y = pointwise_->forward(context, std::move(y));
  if (activation_ && *activation_ != Activation::Relu && *activation_ != Activation::Silu)
    QOR_FATAL("Unsupported activation");
  const Activation activation = activation_.value_or(Activation::Linear);
  if (norm_ && fused_norm(y)) {
    norm_->forward_in_place(y, activation);
  } else {
    if (norm_) y = norm_->forward(context, std::move(y));
    y.apply_activation(activation);
  }
  QOR_CHECK(y.ndim() == 4 && y.dim(1) == factor_ * channels_,
            "pixel shuffle of {} channels with factor {} into {}", y.dim(1), factor_, channels_);
  // The sizes are read now because `y` is released before the reshape.
  const std::uint64_t n = y.dim(0), t = y.dim(2), f = y.dim(3);
  // [N, r c, T, F] -> [N, T, F, r c], read without copying as [N, T, F r, c].
  TensorMut a = y.permute_copy(context, {0, 2, 3, 1});
  y.release();
  // With factor 2 and 3 channels, the six values at bin f split into two runs of three: the first
  // becomes bin 2f, the second bin 2f + 1. This works only because channels were moved to the last
  // axis and copied contiguously.
  a.reshape(Dims{n, t, f * factor_, channels_});
  TensorMut out = a.permute_copy_into_output(context, {0, 3, 1, 2});
  a.release();
  input.release();
  return out;
}

}  // namespace morvex
