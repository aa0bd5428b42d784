/*
 * Builds an analysis network from a model record and runs it on one magnitude spectrogram.
 * Creation chains the channel widths from block to block, then walks the size arithmetic of the
 * finished layers to prove that the frequency axis reaches the projection at the width it was
 * built for, and to find the fewest frames that survive the pools. The forward pass hands a single
 * tensor down the stages, the bottleneck and the projection, then lets two attention heads read
 * the same time-major copy. Bad settings come back as a failed Result during creation, so the
 * forward pass repeats just a few cheap checks.
 */
#include "morvex/custom_layers/observability_unet/observability_unet.hpp"

#include <algorithm>

#include "morvex/custom_layers/common/checks.hpp"
#include "morvex/custom_layers/common/conv_norm_act.hpp"
#include "qor-common/fatal.hpp"
#include "qormodel/codec.hpp"

namespace observability_unet {

using morvex::Hw;
using morvex::TensorMut;
using qor_common::fail;
using qor_common::Result;

namespace {

constexpr float NORM_EPS = 1e-5f;

Result<morvex::Conv2d> conv(const qormodel::Conv2dParams& p, std::uint64_t in, std::uint64_t out,
                            Hw kernel) {
  morvex::Conv2dConfig c;
  c.in_channels = in;
  c.out_channels = out;
  c.kernel_size = kernel;
  // Half the kernel on each side keeps an odd size: kernel 3 pads 1 and gives n + 2 - 3 + 1 = n.
  // An even kernel 4 pads 2 and gives n + 1.
  c.padding = {kernel[0] / 2, kernel[1] / 2};
  c.kind = morvex::ConvKind::Plain;
  // A missing bias is passed as a null pointer, not as an empty record.
  return morvex::Conv2d::create(c, p.weight, p.bias.has_value() ? &p.bias : nullptr);
}

// Channels of stage i (from 1) and of the bottleneck (i = n): min(b * 2^(i-1), 8 b).
std::uint64_t stage_width(std::uint64_t base, std::uint64_t i) {
  // Base 16 gives 16, 32 and 64 for stages 1 to 3. Stage 0 must not be asked for, since i - 1
  // would wrap around. The shift cannot overflow here because create has already checked that 8 *
  // base fits.
  return std::min(base << (i - 1), 8 * base);
}

}  // namespace

// Only the first convolution changes the channel count, so both norms and the second convolution
// are sized by out. The messages carry the layer's name and callers put their own in front, as in
// "ObservabilityUnet stage 2: conv_1: ...".
Result<UnetBlock> UnetBlock::create(const qormodel::UnetBlockParams& params, std::uint64_t in,
                                    std::uint64_t out, Hw kernel) {
  auto conv_1 = conv(params.conv_1, in, out, kernel);
  if (!conv_1.ok()) return fail("conv_1: {}", conv_1.error().message);
  auto norm_1 = morvex::make_batch_norm(params.norm_1, out);
  if (!norm_1.ok()) return fail("norm_1: {}", norm_1.error().message);
  auto conv_2 = conv(params.conv_2, out, out, kernel);
  if (!conv_2.ok()) return fail("conv_2: {}", conv_2.error().message);
  auto norm_2 = morvex::make_batch_norm(params.norm_2, out);
  if (!norm_2.ok()) return fail("norm_2: {}", norm_2.error().message);
  return UnetBlock(std::move(conv_1).value(), std::move(norm_1).value(), std::move(conv_2).value(),
                   std::move(norm_2).value());
}

// Follows the size through both convolutions without touching a tensor; the norms and activations
// leave it unchanged. A size that a convolution accepts can still be refused when conv_tensors_fit
// rejects the tensors it implies.
Result<Hw> UnetBlock::output_size(std::uint64_t h, std::uint64_t w) const {
  Hw size{h, w};
  for (const morvex::Conv2d* c : {&conv_1_, &conv_2_}) {
    auto next = c->output_size(size[0], size[1]);
    if (!next.ok()) return next;
    size = next.value();
    const morvex::Conv2dConfig& cc = c->config();
    QOR_TRY(morvex::checks::conv_tensors_fit(cc.in_channels, cc.out_channels, cc.kernel_size[0],
                                             cc.kernel_size[1], size[0], size[1], "UnetBlock"));
  }
  return size;
}

// Each layer takes over the tensor before it, so this function holds one feature map at a time.
// Both activations come after their norm and work in place.
TensorMut UnetBlock::forward(morvex::ArenaContext& context, TensorMut input) const {
  TensorMut y = conv_1_.forward(context, std::move(input));
  y = norm_1_.forward(context, std::move(y));
  y.leaky_relu();
  y = conv_2_.forward(context, std::move(y));
  y = norm_2_.forward(context, std::move(y));
  y.leaky_relu();
  return y;
}

Result<UnetEncoderStage> UnetEncoderStage::create(const qormodel::UnetEncoderStageParams& params,
                                                  std::uint64_t in, std::uint64_t out, Hw kernel) {
  auto block = UnetBlock::create(params, in, out, kernel);
  // The error goes up unprefixed because the block has already named the layer and the network
  // adds the stage number.
  if (!block.ok()) return qor_common::unexpected(block.error());
  morvex::MaxPool2dConfig pc;
  // Window and stride of 2 halve both axes and drop an odd remainder: 17 bins become 8.
  pc.kernel_size = {2, 2};
  pc.stride = {2, 2};
  auto pool = morvex::MaxPool2d::create(pc);
  if (!pool.ok()) return qor_common::unexpected(pool.error());
  return UnetEncoderStage(std::move(block).value(), pool.value());
}

Result<Hw> UnetEncoderStage::output_size(std::uint64_t h, std::uint64_t w) const {
  auto size = block_.output_size(h, w);
  if (!size.ok()) return size;
  return pool_.output_size(size.value()[0], size.value()[1]);
}

UnetEncoderStage::Output UnetEncoderStage::forward(morvex::ArenaContext& context,
                                                   TensorMut input) const {
  TensorMut skip = block_.forward(context, std::move(input));
  // skip is not moved into the pool, because it is still returned beside the pooled map.
  TensorMut pooled = pool_.forward(context, skip);
  return Output{std::move(skip), std::move(pooled)};
}

Result<ObservabilityUnet> ObservabilityUnet::create(
    const qormodel::ObservabilityUnetConfig& config,
    const qormodel::ObservabilityUnetParams& params) {
  QOR_TRY(qormodel::check_finite_tensors(params, "ObservabilityUnet"));
  const std::uint64_t n = config.num_stages;
  // This limit must come before the loop and the shifts below: n indexes the stage arrays and is
  // the shift count for the widths and the bins.
  if (n > MAX_STAGES)
    return fail("ObservabilityUnet: {} encoder stages, at most {} are stored", n, MAX_STAGES);
  const std::uint64_t b = config.base_channels;
  if (b == 0) return fail("ObservabilityUnet: base_channels is 0");
  // 8 * b is the widest channel count used below, so this one test covers the stage and bottleneck
  // widths.
  if (!morvex::checks::mul(b, 8))
    return fail("ObservabilityUnet: base_channels {} is too large", b);
  const Hw kernel{config.kernel[0], config.kernel[1]};

  std::array<std::optional<UnetEncoderStage>, MAX_STAGES> stages;
  // The spectrogram enters as a single channel.
  std::uint64_t width = 1;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!params.stages[i]) return fail("Expected encoder stage params");
    const std::uint64_t out = stage_width(b, i + 1);
    auto stage = UnetEncoderStage::create(*params.stages[i], width, out, kernel);
    if (!stage.ok()) return fail("ObservabilityUnet stage {}: {}", i + 1, stage.error().message);
    stages[i].emplace(std::move(stage).value());
    width = out;
  }
  // One doubling past the last stage: b = 16 with 3 stages gives 128, and with none it stays 16.
  const std::uint64_t channels = std::min(b << n, 8 * b);
  auto bottleneck = UnetBlock::create(params.bottleneck, width, channels, kernel);
  if (!bottleneck.ok()) return fail("ObservabilityUnet bottleneck: {}", bottleneck.error().message);

  const std::uint64_t bins = config.n_fft / 2 + 1;
  // Shifting once by n equals n halvings that each round down: n_fft 512 has 257 bins, which go
  // 128, 64, 32, and 257 >> 3 is 32. With n_fft 8 there are 5 bins and three stages leave 0, which
  // is refused.
  const std::uint64_t freq = bins >> n;
  if (freq == 0) {
    return fail("ObservabilityUnet: {} encoder stages leave none of the {} bins of n_fft {}", n,
                bins, config.n_fft);
  }
  auto projection =
      morvex::Linear::create(params.projection.weight, params.projection.bias, freq, 1);
  if (!projection.ok()) return fail("ObservabilityUnet projection: {}", projection.error().message);

  auto h1 = morvex::AttentionPool::create(
      morvex::attention_pool_config(config.head_1, channels, config.head_1_outputs),
      params.head_1_params);
  if (!h1.ok()) return fail("ObservabilityUnet head_1: {}", h1.error().message);
  auto h2 = morvex::AttentionPool::create(
      morvex::attention_pool_config(config.head_2, channels, config.head_2_outputs),
      params.head_2_params);
  if (!h2.ok()) return fail("ObservabilityUnet head_2: {}", h2.error().message);

  // The network is assembled before the last checks because bottleneck_size needs its layers;
  // min_frames_ stays 0 until the search below has ended.
  ObservabilityUnet net(std::move(h1).value(), std::move(h2).value(), projection.value(), n,
                        std::move(stages), std::move(bottleneck).value(), bins);
  // The bins must come out of the bottleneck as the projection's input width (an even
  // kernel width grows them by one per convolution).
  std::uint64_t frames = std::uint64_t{1} << n;
  auto size = net.bottleneck_size(frames, bins);
  if (!size.ok()) return fail("ObservabilityUnet: {}", size.error().message);
  if (size.value()[1] != freq) {
    return fail("ObservabilityUnet: the bottleneck gives {} bins, the projection takes {}",
                size.value()[1], freq);
  }
  // The convolutions keep (odd kernel heights) or grow the frames, so only the pools
  // can run out of them; an analysis has at least one frame.
  while (frames > 1 && net.bottleneck_size(frames - 1, bins).ok()) --frames;
  net.min_frames_ = frames;
  return net;
}

// The single source of size rules, shared by create and check_input, so that both judge an input
// alike. Stage numbers in its errors count from 1.
Result<Hw> ObservabilityUnet::bottleneck_size(std::uint64_t h, std::uint64_t w) const {
  Hw size{h, w};
  for (std::uint64_t i = 0; i < num_stages_; ++i) {
    auto next = stages_[i]->output_size(size[0], size[1]);
    if (!next.ok()) return fail("stage {}: {}", i + 1, next.error().message);
    size = next.value();
  }
  auto out = bottleneck_.output_size(size[0], size[1]);
  if (!out.ok()) return fail("bottleneck: {}", out.error().message);
  return out;
}

Result<void> ObservabilityUnet::check_input(std::uint64_t frames, std::uint64_t bins) const {
  if (bins != bins_) {
    return fail("ObservabilityUnet: a spectrogram of {} bins, the network takes n_fft / 2 + 1 = {}",
                bins, bins_);
  }
  if (frames < min_frames_) {
    return fail("ObservabilityUnet: {} frames, the encoder stages pool at least {}", frames,
                min_frames_);
  }
  // Enough frames is not sufficient: a very long spectrogram can still be refused for the size of
  // its tensors, and forward does not repeat this test.
  auto size = bottleneck_size(frames, bins);
  if (!size.ok()) return fail("ObservabilityUnet: {}", size.error().message);
  return {};
}

ObservabilityUnet::Output ObservabilityUnet::forward(morvex::ArenaContext& context,
                                                     TensorMut spectrogram) const {
  QOR_CHECK(
      spectrogram.ndim() == 4 && spectrogram.dim(3) == bins_ && spectrogram.dim(2) >= min_frames_,
      "ObservabilityUnet input of {} frames x {} bins", spectrogram.dim(spectrogram.ndim() - 2),
      spectrogram.dim(spectrogram.ndim() - 1));
  TensorMut x = std::move(spectrogram);
  // The bound by MAX_STAGES keeps the index inside the array whatever num_stages_ holds.
  for (std::uint64_t i = 0; i < std::min(num_stages_, MAX_STAGES); ++i) {
    if (!stages_[i]) QOR_FATAL("Stage should exist");
    UnetEncoderStage::Output out = stages_[i]->forward(context, std::move(x));
    out.skip.release();
    x = std::move(out.pooled);
  }
  TensorMut y = bottleneck_.forward(context, std::move(x));  // [1, c, Tp, Fp]
  TensorMut z = projection_.forward(context, std::move(y));  // [1, c, Tp, 1]
  // The projection left one value per channel and frame, so the last axis of 1 can go without
  // moving data.
  z.reshape(morvex::Dims{z.dim(0), z.dim(1), z.dim(2)});
  // The heads take time before channels. The transpose is a copy, which is why z can be released
  // at once.
  TensorMut zt = z.transpose_copy(context, 1, 2);  // [1, Tp, c]
  z.release();
  // Both heads get a view of zt, so it must stay alive until the second has run.
  TensorMut out_1 = head_1_.forward(context, zt.view_mut());
  TensorMut out_2 = head_2_.forward(context, zt.view_mut());
  zt.release();
  return Output{std::move(out_1), std::move(out_2)};
}

}  // namespace observability_unet
