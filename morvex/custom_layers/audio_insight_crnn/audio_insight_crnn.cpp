/*
 * Turns a spectrogram into two head outputs. The time axis is cut into overlapping or adjoining
 * segments, the convolutional encoder reduces each one to a row of features, the GRU runs over the
 * rows, and both attention heads read its whole output. The create functions and check_input
 * return errors for bad configurations and input sizes, whereas forward ends the process on a
 * mismatch. The recurrent state is cleared at the start of each forward, so calls do not influence
 * one another.
 */
#include "morvex/custom_layers/audio_insight_crnn/audio_insight_crnn.hpp"

#include <cstring>

#include "morvex/custom_layers/common/checks.hpp"
#include "morvex/custom_layers/common/conv_norm_act.hpp"
#include "morvex/custom_layers/dfn/squeezed_gru.hpp"
#include "qor-common/fatal.hpp"
#include "qormodel/codec.hpp"

namespace audio_insight_crnn {

using morvex::Hw;
using morvex::TensorMut;
using qor_common::fail;
using qor_common::Result;

// Rounds up, so that a last partial segment is counted. With segments of 100 frames and a hop of
// 40, 250 frames leave a rest of 150, giving 3 + 1 + 1 = 5 segments; the last starts at 160 and is
// padded by 10 frames. An input of 0 frames still counts as one segment.
std::uint64_t SpectrogramSegmenter::segment_count(std::uint64_t frames) const {
  if (frames <= segment_frames) return 1;
  if (segment_hop == 0) QOR_FATAL("attempt to divide by zero");
  const std::uint64_t rest = frames - segment_frames;
  return rest / segment_hop + 1 + (rest % segment_hop != 0 ? 1 : 0);
}

Result<FrameEncoder> FrameEncoder::create(const qormodel::AudioInsightCrnnConfig& config,
                                          const qormodel::FrameEncoderParams& params) {
  // Block k reads widths[k] channels and writes widths[k + 1]; the leading 1 is the single channel
  // of the spectrogram.
  const std::uint64_t widths[ENCODER_BLOCKS + 1] = {1,
                                                    config.channels_1,
                                                    config.channels_2,
                                                    config.channels,
                                                    config.channels,
                                                    config.channels,
                                                    config.channels};
  std::vector<Block> blocks;
  blocks.reserve(ENCODER_BLOCKS);
  for (std::uint64_t k = 0; k < ENCODER_BLOCKS; ++k) {
    const auto& p = params.blocks[k];
    morvex::Conv2dConfig c;
    c.in_channels = widths[k];
    c.out_channels = widths[k + 1];
    const std::uint64_t kh = config.kernel[0];
    // Block 6 spans the whole width that pool 3 leaves.
    const std::uint64_t kw = k + 1 == ENCODER_BLOCKS ? config.pool_3[1] : config.kernel[1];
    c.kernel_size = {kh, kw};
    // Half-kernel padding keeps the size for odd kernels. The last block has no padding in width,
    // so a kernel as wide as its input leaves a width of 1.
    c.padding = {kh / 2, k + 1 == ENCODER_BLOCKS ? 0 : kw / 2};
    c.kind = morvex::ConvKind::Plain;
    auto conv =
        morvex::Conv2d::create(c, p.conv.weight, p.conv.bias.has_value() ? &p.conv.bias : nullptr);
    if (!conv.ok()) return fail("frame encoder block {}: {}", k + 1, conv.error().message);
    auto norm = morvex::make_batch_norm(p.norm, widths[k + 1]);
    if (!norm.ok()) return fail("frame encoder block {} norm: {}", k + 1, norm.error().message);
    blocks.push_back(Block{std::move(conv).value(), std::move(norm).value()});
  }
  // The order matters: pool_after returns positions in this list.
  std::vector<morvex::AdaptiveMaxPool2d> pools;
  for (const qormodel::Pair& size : {config.pool_1, config.pool_2, config.pool_3}) {
    auto pool = morvex::AdaptiveMaxPool2d::create(size[0], size[1]);
    if (!pool.ok())
      return fail("frame encoder pool {}: {}", pools.size() + 1, pool.error().message);
    pools.push_back(pool.value());
  }
  return FrameEncoder(std::move(blocks), std::move(pools));
}

namespace {
// The pool after block k (0-based), or -1.
int pool_after(std::uint64_t block) {
  // Counted from 1, blocks 1, 2 and 4 are followed by pools 1, 2 and 3. Both output_size and
  // forward ask here, which keeps the predicted shape and the real one in step.
  return block == 0 ? 0 : block == 1 ? 1 : block == 3 ? 2 : -1;
}
}  // namespace

// Follows the shape through the same blocks and pools as forward without touching any values, and
// returns channels, height and width.
Result<std::array<std::uint64_t, 3>> FrameEncoder::output_size(std::uint64_t h,
                                                               std::uint64_t w) const {
  Hw size{h, w};
  QOR_TRY(morvex::checks::conv_tensors_fit(1, 1, 1, 1, h, w, "frame encoder segment"));
  for (std::uint64_t k = 0; k < ENCODER_BLOCKS; ++k) {
    const morvex::Conv2d& conv = blocks_[k].conv;
    auto next = conv.output_size(size[0], size[1]);
    if (!next.ok()) return fail("frame encoder block {}: {}", k + 1, next.error().message);
    size = next.value();
    // Must come before the pool step: an adaptive pool reports its fixed output size whatever it
    // is given, so an empty input would no longer be visible.
    if (size[0] == 0 || size[1] == 0)
      return fail("frame encoder block {}: an empty {}x{} output", k + 1, size[0], size[1]);
    const morvex::Conv2dConfig& c = conv.config();
    QOR_TRY(morvex::checks::conv_tensors_fit(c.in_channels, c.out_channels, c.kernel_size[0],
                                             c.kernel_size[1], size[0], size[1],
                                             "frame encoder block"));
    if (const int j = pool_after(k); j >= 0) size = {pools_[j].out_h(), pools_[j].out_w()};
  }
  return std::array<std::uint64_t, 3>{blocks_.back().conv.config().out_channels, size[0], size[1]};
}

// The pool comes after the activation, and each result replaces x before the next layer runs.
TensorMut FrameEncoder::forward(morvex::ArenaContext& context, TensorMut segment) const {
  TensorMut x = std::move(segment);
  for (std::uint64_t k = 0; k < ENCODER_BLOCKS; ++k) {
    x = blocks_[k].conv.forward(context, std::move(x));
    x = blocks_[k].norm.forward(context, std::move(x));
    x.relu();
    if (const int j = pool_after(k); j >= 0) x = pools_[j].forward(context, std::move(x));
  }
  return x;
}

Result<AudioInsightCrnn> AudioInsightCrnn::create(const qormodel::AudioInsightCrnnConfig& config,
                                                  const qormodel::AudioInsightCrnnParams& params) {
  // Comes first, so that no layer is built from weights holding NaN or infinity.
  QOR_TRY(qormodel::check_finite_tensors(params, "AudioInsightCrnn"));
  if (config.segment_frames == 0) return fail("AudioInsightCrnn: segment_frames is 0");
  if (config.segment_hop == 0) return fail("AudioInsightCrnn: segment_hop is 0");
  const auto [kh, kw] = config.kernel;
  // The blocks pad by half the kernel: only odd kernels keep the segment's size.
  if (kh % 2 == 0 || kw % 2 == 0)
    return fail("AudioInsightCrnn: kernel ({}, {}) is not odd in both axes", kh, kw);
  auto encoder = FrameEncoder::create(config, params.frame_encoder);
  if (!encoder.ok()) return fail("AudioInsightCrnn {}", encoder.error().message);
  // The last block leaves a width of 1, so a segment yields channels times pool 3 height values:
  // 128 channels and a height of 4 would give 512. The product is checked, since a wrapped one
  // would size the GRU input wrongly.
  const auto feature = morvex::checks::mul(config.channels, config.pool_3[0]);
  if (!feature) return fail("AudioInsightCrnn: channels x pool_3 height overflows");

  morvex::GruConfig gc;
  gc.input_size = *feature;
  gc.hidden_size = config.gru_hidden;
  gc.num_layers = config.gru_layers;
  // Matches the [1, n, e] layout in which forward lays out the segment rows.
  gc.batch_first = true;
  gc.bias = true;
  auto gru = morvex::Gru::create(gc, dfn::gru_weights(params.gru));
  if (!gru.ok()) return fail("AudioInsightCrnn gru: {}", gru.error().message);

  const std::uint64_t g = config.gru_hidden;
  auto h1 = morvex::AttentionPool::create(
      morvex::attention_pool_config(config.head_1, g, config.head_1_outputs), params.head_1_params);
  if (!h1.ok()) return fail("AudioInsightCrnn head_1: {}", h1.error().message);
  auto h2 = morvex::AttentionPool::create(
      morvex::attention_pool_config(config.head_2, g, config.head_2_outputs), params.head_2_params);
  if (!h2.ok()) return fail("AudioInsightCrnn head_2: {}", h2.error().message);
  return AudioInsightCrnn(std::move(gru).value(), std::move(encoder).value(), std::move(h1).value(),
                          std::move(h2).value(),
                          SpectrogramSegmenter{config.segment_frames, config.segment_hop},
                          *feature);
}

// Tells beforehand whether forward can take an input of this size. Forward does not call it, so a
// caller who wants an error instead of a stop must ask first.
Result<void> AudioInsightCrnn::check_input(std::uint64_t frames, std::uint64_t bins) const {
  if (bins == 0) return fail("AudioInsightCrnn: a spectrogram of 0 bins");
  // The bins are the height and the segment's frames the width, as forward lays them out.
  auto size = frame_encoder_.output_size(bins, segmenter_.segment_frames);
  if (!size.ok()) return fail("AudioInsightCrnn {}", size.error().message);
  const auto [c, h, w] = size.value();
  if (c * h * w != feature_size_) {
    return fail(
        "AudioInsightCrnn: a segment of {} bins is encoded into {}x{}x{} values, the GRU takes {}",
        bins, c, h, w, feature_size_);
  }
  // Bounds the feature table of segments x features x 4 bytes that forward allocates; a product
  // that overflows counts as too large.
  const std::uint64_t segments = segmenter_.segment_count(frames);
  const auto bytes = morvex::checks::mul(segments, feature_size_, sizeof(float));
  if (!bytes || *bytes > morvex::checks::MAX_TENSOR_BYTES)
    return fail("AudioInsightCrnn: {} segments of {} features are too many", segments,
                feature_size_);
  return {};
}

// Clears the values in place and keeps the tensor, so the next forward can hand the same state to
// the GRU. Before the first forward there may be no state, and nothing is done.
void AudioInsightCrnn::reset_state() {
  if (state_.has_value()) state_.fill(0.0f);
}

AudioInsightCrnn::Output AudioInsightCrnn::forward(morvex::ArenaContext& context,
                                                   TensorMut spectrogram) {
  QOR_CHECK(spectrogram.ndim() == 4 && spectrogram.is_standard_layout(),
            "AudioInsightCrnn input of {} axes", spectrogram.ndim());
  reset_state();
  const std::uint64_t frames = spectrogram.dim(2), bins = spectrogram.dim(3);
  const std::uint64_t s_len = segmenter_.segment_frames, hop = segmenter_.segment_hop;
  const std::uint64_t e = feature_size_;
  const std::uint64_t n = segmenter_.segment_count(frames);
  // May start uninitialised because the loop writes all n rows before the GRU reads them.
  TensorMut x = TensorMut::temporary_uninit(context, morvex::Dims{1, n, e});
  const float* values = spectrogram.data();
  // One check covers all reads below, since the highest index is (frames - 1) * bins + bins - 1.
  // Without the guard, 0 frames would make the subtraction wrap.
  if (frames > 0) MORVEX_CHECK_INDEX(frames * bins - 1, spectrogram.len());
  for (std::uint64_t i = 0; i < n; ++i) {
    // Frequency as height, time as width; frames beyond the input are zeros.
    TensorMut segment = TensorMut::heap_uninit(context, morvex::Dims{1, 1, bins, s_len});
    float* dst = segment.data();
    for (std::uint64_t s = 0; s < s_len; ++s) {
      const std::uint64_t t = i * hop + s;
      if (t < frames) {
        // Swaps the axes: the input stores whole frames, the segment whole frequency rows. With 64
        // bins, segments of 100 and a hop of 40, segment 1 at s = 2 reads frame 42; its bin 3 goes
        // from index 2691 to 302.
        for (std::uint64_t f = 0; f < bins; ++f) dst[f * s_len + s] = values[t * bins + f];
      } else {
        for (std::uint64_t f = 0; f < bins; ++f) dst[f * s_len + s] = 0.0f;
      }
    }
    TensorMut encoded = frame_encoder_.forward(context, std::move(segment));  // [1, C, P3h, 1]
    // Must hold before the copy, which moves e values whatever the encoder returned.
    QOR_CHECK(encoded.numel() == e, "a segment encoded into {} values, the GRU takes {}",
              encoded.numel(), e);
    std::memcpy(x.data() + i * e, encoded.data(), e * sizeof(float));
    // Given back before the next segment starts, so encoded results do not pile up in the arena as
    // n grows.
    encoded.release();
  }
  // The values pointer must not be used from here on; all segments have been copied by now.
  spectrogram.release();
  morvex::Gru::Output out = gru_.forward(context, std::move(x), std::move(state_));  // [1, n, G]
  // The state was moved into the GRU and has to be stored again, or the next call would have none
  // to clear and pass on.
  state_ = std::move(out.state);
  // Both heads get views of the same GRU output, so it may be released only after the second one
  // has run.
  TensorMut out_1 = head_1_.forward(context, out.output.view_mut());
  TensorMut out_2 = head_2_.forward(context, out.output.view_mut());
  out.output.release();
  return Output{std::move(out_1), std::move(out_2)};
}

}  // namespace audio_insight_crnn
