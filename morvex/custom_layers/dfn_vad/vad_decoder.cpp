/*
 * Turns encoder features into one value between 0 and 1 per output frame. Convolution blocks run
 * first, then one linear layer folds the frequency bins into a single value and a second folds the
 * channels. create builds these from the records, output_frames follows the sizes through the same
 * blocks and returns an error where they do not fit, and forward does the computing.
 */
#include "morvex/custom_layers/dfn_vad/vad_decoder.hpp"

#include <algorithm>

#include "morvex/tensor/permute.hpp"
#include "qor-common/fatal.hpp"

namespace dfn {

using morvex::TensorMut;
using qor_common::fail;

namespace {

// The input convolution and the extra blocks differ only in their input channels. Time is not
// padded, which is why output_frames has to follow the frame count through each block.
morvex::Conv2dNormActConfig block_config(const VadDecoderConfig& c, std::uint64_t in) {
  morvex::Conv2dNormActConfig b;
  b.kernel_time = c.kernel[0];
  b.kernel_freq = c.kernel[1];
  b.in_channels = in;
  b.out_channels = c.channels;
  b.lookahead = c.lookahead;
  b.freq_stride = 1;
  b.freq_dilation = 1;
  b.activation = morvex::Activation::Relu;
  b.freq_padding = true;
  b.time_padding = false;
  b.separable = false;
  b.norm = true;
  return b;
}

}  // namespace

qor_common::Result<VadDecoder> VadDecoder::create(const VadDecoderConfig& config,
                                                  const qormodel::VadDecoderParams& params) {
  auto input_conv = morvex::Conv2dNormAct::create(block_config(config, config.in_channels),
                                                  params.input_conv);
  if (!input_conv.ok()) return qor_common::unexpected(input_conv.error());
  std::array<std::optional<morvex::Conv2dNormAct>, MAX_VAD_BLOCKS> blocks;
  // A count above MAX_VAD_BLOCKS is cut down to it, which keeps the index inside both arrays. The
  // same reduced count goes to the constructor.
  const std::uint64_t used = std::min(config.extra_blocks, MAX_VAD_BLOCKS);
  for (std::uint64_t i = 0; i < used; ++i) {
    if (!params.blocks[i]) return fail("Params should exist");
    // Takes config.channels as input, since that is what the block before it puts out.
    auto block = morvex::Conv2dNormAct::create(block_config(config, config.channels),
                                               *params.blocks[i]);
    if (!block.ok()) return qor_common::unexpected(block.error());
    blocks[i].emplace(std::move(block).value());
  }
  // Maps the bins of one frame to a single value; feature_linear below does the same for the
  // channels.
  auto embedding = morvex::Linear::create(params.embedding_linear.weight,
                                          params.embedding_linear.bias, config.linear_features, 1);
  if (!embedding.ok()) return fail("VadDecoder embedding_linear: {}", embedding.error().message);
  auto feature = morvex::Linear::create(params.feature_linear.weight, params.feature_linear.bias,
                                        config.channels, 1);
  if (!feature.ok()) return fail("VadDecoder feature_linear: {}", feature.error().message);
  return VadDecoder(std::move(input_conv).value(), std::move(blocks), embedding.value(),
                    feature.value(), used);
}

qor_common::Result<std::uint64_t> VadDecoder::output_frames(std::uint64_t frames,
                                                            std::uint64_t width) const {
  auto size = input_conv_.output_size(frames, width);
  if (!size.ok()) return fail("VadDecoder input_conv: {}", size.error().message);
  for (std::uint64_t i = 0; i < extra_blocks_; ++i) {
    size = blocks_[i]->output_size(size.value().time, size.value().freq);
    if (!size.ok()) return fail("VadDecoder block {}: {}", i, size.error().message);
  }
  // Zero frames would leave forward with nothing to score, so this is an error and not a valid
  // count.
  if (size.value().time == 0)
    return fail("VadDecoder: {} frames leave none after the blocks", frames);
  // embedding_linear works along the frequency axis, so the bins left by the last block must equal
  // its input width.
  if (size.value().freq != embedding_linear_.in_features())
    return fail("VadDecoder: the blocks give {} bins, embedding_linear takes {}",
                size.value().freq, embedding_linear_.in_features());
  return size.value().time;
}

TensorMut VadDecoder::forward(morvex::ArenaContext& context, TensorMut input) const {
  TensorMut x = input_conv_.forward(context, std::move(input));
  for (std::uint64_t i = 0; i < extra_blocks_; ++i) {
    if (!blocks_[i]) QOR_FATAL("Expected block");
    x = blocks_[i]->forward(context, std::move(x));
  }
  // [B, channels, T', W] -> [B, channels, T', 1] -> [B, channels, T']
  TensorMut y = embedding_linear_.forward(context, std::move(x));
  QOR_CHECK(y.ndim() == 4, "VadDecoder block output of {} axes", y.ndim());
  const std::uint64_t b = y.dim(0), c = y.dim(1), t = y.dim(2);
  // Drops the last axis, which has size 1, so the element count stays b * c * t.
  y.reshape(morvex::Dims{b, c, t});
  // Channels must come last for feature_linear. The tensor starts uninitialised and the permute
  // writes all of it: z[b, t, c] = y[b, c, t].
  TensorMut z = TensorMut::temporary_uninit(context, morvex::Dims{b, t, c});
  const std::uint64_t perm[3] = {0, 2, 1};
  morvex::permute::permute_into_tensor(y, z, perm);
  // Released only now, because the permute was still reading from it.
  y.release();
  TensorMut p = feature_linear_.forward(context, std::move(z));  // [B, T', 1]
  p.reshape(morvex::Dims{b, t});
  p.sigmoid();
  return p;
}

}  // namespace dfn
