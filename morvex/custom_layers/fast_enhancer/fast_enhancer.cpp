/*
 * Builds a spectrum-filtering network from a record of weights and runs it on one window per call.
 * Construction follows the path of the data (encoder, recurrent middle, decoder, output
 * convolution) and stops at the first part that does not fit, with an error that names it. A run
 * keeps one copy of the window for the final filter and feeds another to the encoder, whose levels
 * wait in skip slots until the decoder takes them from the deepest up. Each RNNFormer block
 * carries its GRU state from call to call, so windows must come in stream order, with reset()
 * between unrelated streams.
 */
#include "morvex/custom_layers/fast_enhancer/fast_enhancer.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "morvex/custom_layers/common/checks.hpp"
#include "morvex/custom_layers/common/complex_filter.hpp"
#include "morvex/tensor/concat.hpp"
#include "morvex/tensor/pad.hpp"
#include "qor-common/fatal.hpp"
#include "qormodel/codec.hpp"

namespace fast_enhancer {

using morvex::Conv2dNormAct;
using morvex::Conv2dNormActConfig;
using morvex::Dims;
using morvex::Linear;
using morvex::TensorMut;
using morvex::checks::dims_text;
using morvex::view::MAX;
using qor_common::fail;
using qor_common::Result;

namespace {

// Prefixes a refusal with the part of the network it came from.
template <class T>
Result<T> named(std::string_view where, Result<T> r) {
  // Prefixes nest when calls do: a GRU refused inside the first block reads "rnn_former.blocks[0]:
  // gru: ...".
  if (!r.ok()) return qor_common::fail("{}: {}", where, r.error().message);
  return r;
}

// Holds the settings shared by every normalized block of the network. Padding is on along both
// axes, so that a block with stride 1 can keep its frame and bin counts, which the residuals and
// the decoder's concatenations rely on.
Conv2dNormActConfig block_config(std::uint64_t kt, std::uint64_t kf, std::uint64_t in,
                                 std::uint64_t out, std::uint64_t lookahead, std::uint64_t stride,
                                 std::optional<morvex::Activation> activation) {
  Conv2dNormActConfig c;
  c.kernel_time = kt;
  c.kernel_freq = kf;
  c.in_channels = in;
  c.out_channels = out;
  c.lookahead = lookahead;
  c.freq_stride = stride;
  c.freq_dilation = 1;
  c.activation = activation;
  c.freq_padding = true;
  c.time_padding = true;
  c.separable = false;
  c.norm = true;
  return c;
}

// The block of `config` over `params`, which must turn `time` x `freq` into
// `out_channels` x `time` x `want_freq`.
Result<Conv2dNormAct> sized_block(std::string_view where, const Conv2dNormActConfig& config,
                                  const qormodel::Conv2dNormActParams& params, std::uint64_t time,
                                  std::uint64_t freq, std::uint64_t want_freq) {
  auto b = named(where, Conv2dNormAct::create(config, params));
  if (!b.ok()) return b;
  auto s = named(where, b.value().output_size(time, freq));
  if (!s.ok()) return qor_common::unexpected(s.error());
  // A block can be valid by itself and still not fit its neighbours. Comparing its computed size
  // here turns such a mismatch into an error at construction instead of a wrong shape in the
  // forward pass.
  if (s.value().channels != config.out_channels || s.value().time != time ||
      s.value().freq != want_freq)
    return fail("{}: gives {} channels x {} frames x {} bins for {} x {}, expected {} x {} x {}",
                where, s.value().channels, s.value().time, s.value().freq, time, freq,
                config.out_channels, time, want_freq);
  return b;
}

Result<Linear> linear(std::string_view where, const qormodel::LinearParams& p, std::uint64_t in,
                      std::uint64_t out) {
  return named(where, Linear::create(p.weight, p.bias, in, out));
}

// Only layer 0 of the record is used.
morvex::GruWeights first_layer(const qormodel::GruParams& params) {
  // An absent layer 0 leaves w value-initialized and an absent bias becomes a null pointer;
  // Gru::create, not this function, decides what to refuse. The pointers lead into the record, so
  // nothing is copied.
  morvex::GruWeights w{};
  if (const auto& l = params.layers[0]) {
    w[0] = morvex::GruLayerWeights{&l->weight_ih, &l->weight_hh,
                                   l->bias_ih.has_value() ? &l->bias_ih : nullptr,
                                   l->bias_hh.has_value() ? &l->bias_hh : nullptr};
  }
  return w;
}

// A stack-arena copy of `source`'s values reshaped to `dims`.
TensorMut reshaped_copy(morvex::ArenaContext& context, const morvex::TensorRecord& source,
                        Dims dims) {
  // The new tensor is uninitialized, so the copy has to fill all of it: dims must multiply to the
  // element count of source.
  TensorMut out = TensorMut::temporary_uninit(context, dims);
  out.copy_from_tensor(source);
  return out;
}

}  // namespace

// --- RNNFormer block ------------------------------------------------------------------------

Result<RnnFormerBlock> RnnFormerBlock::create(const qormodel::RnnFormerBlockParams& p,
                                              std::uint64_t channels, std::uint64_t freqs,
                                              std::uint64_t hidden) {
  // Input and hidden size are equal so that the GRU output can be added to the block's input. With
  // batch_first off, the GRU takes time as its first axis, which is how forward lays out its copy.
  morvex::GruConfig gc;
  gc.input_size = channels;
  gc.hidden_size = channels;
  gc.num_layers = 1;
  gc.batch_first = false;
  gc.bias = true;
  auto gru = named("gru", morvex::Gru::create(gc, first_layer(p.gru)));
  if (!gru.ok()) return qor_common::unexpected(gru.error());
  auto gru_linear = linear("gru_linear", p.gru_linear, channels, channels);
  if (!gru_linear.ok()) return qor_common::unexpected(gru_linear.error());
  // This pair goes from freqs to hidden and back to freqs, because the result is added to a tensor
  // that still has freqs positions.
  auto freq_up = linear("freq_up", p.freq_up, freqs, hidden);
  if (!freq_up.ok()) return qor_common::unexpected(freq_up.error());
  auto freq_down = linear("freq_down", p.freq_down, hidden, freqs);
  if (!freq_down.ok()) return qor_common::unexpected(freq_down.error());
  auto channel_linear = linear("channel_linear", p.channel_linear, channels, channels);
  if (!channel_linear.ok()) return qor_common::unexpected(channel_linear.error());
  return RnnFormerBlock(std::move(gru).value(), gru_linear.value(), freq_up.value(),
                        freq_down.value(), channel_linear.value());
}

TensorMut RnnFormerBlock::forward(morvex::ArenaContext& context, TensorMut z) {
  if (z.ndim() != 4) QOR_FATAL("Unexpected shape");
  // Every (batch, frequency) pair becomes a GRU sequence of its own: [1, 1, 24, 36] is run as 24
  // sequences of one step with 36 features.
  const std::uint64_t A = z.dim(0), B = z.dim(1), Fz = z.dim(2), D = z.dim(3);
  // The kept state has one row per sequence, so the batch and frequency sizes may not change
  // between calls once a state exists.
  QOR_CHECK(!state_.has_value() || state_.dim(1) == B * Fz,
            "RNNFormer block state for {} sequences, input of {}", state_.dim(1), B * Fz);
  // z stays as the residual; the GRU takes its own copy, time first.
  TensorMut g = reshaped_copy(context, z, Dims{A, B * Fz, D});
  // The state is moved into the GRU and the new one is stored straight after. Between these two
  // statements state_ holds nothing usable, so they belong together; without the second, the next
  // call would lose the history.
  morvex::Gru::Output step = gru_.forward(context, std::move(g), std::move(state_));
  state_ = std::move(step.state);
  TensorMut y = std::move(step.output);  // [A, B Fz, D]
  y.reshape(Dims{A, B, Fz, D});
  y = gru_linear_.forward(context, std::move(y));
  // z is released only after this addition, since it is the residual.
  y.add(z);
  z.release();

  // y stays as the second residual.
  TensorMut t = y.permute_copy(context, {0, 1, 3, 2});  // [A, B, D, Fz]
  // The linear layers work on the last axis, so frequency was moved there first. The second
  // permutation puts channels last again for channel_linear_ and for the addition of y.
  t = freq_up_.forward(context, std::move(t));          // [A, B, D, Hf]
  t.relu();
  t = freq_down_.forward(context, std::move(t));        // [A, B, D, Fz]
  TensorMut u = t.permute_copy(context, {0, 1, 3, 2});  // [A, B, Fz, D]
  t.release();
  u = channel_linear_.forward(context, std::move(u));
  u.add(y);
  y.release();
  return u;
}

void RnnFormerBlock::reset() {
  // The tensor is kept and only its values are cleared, so the next call finds a state of the
  // right shape. Before the first call there is nothing to clear, because an absent state already
  // means zeros.
  if (state_.has_value()) state_.fill(0.0f);
}

// --- construction -------------------------------------------------------------------------

Result<FastEnhancer> FastEnhancer::create(const qormodel::FastEnhancerConfig& config,
                                          const qormodel::FastEnhancerParams& params) {
  // This comes before any layer is built, so a record that fails it is refused whatever the
  // configuration says.
  QOR_TRY(qormodel::check_finite_tensors(params, "FastEnhancer"));
  const std::uint64_t C = config.conv_channels, s = config.freq_stride;
  const std::uint64_t Q = config.filter_order, M = config.lookahead;
  const std::uint64_t Cr = config.rnnformer_channels, Fr = config.rnnformer_freqs;
  const std::uint64_t Hf = config.ffn_hidden, k_in = config.input_kernel_freq;
  const std::uint64_t stages = config.encoder_stages, layers = config.decoder_layers;
  // Surplus blocks are cut, while surplus stages or layers are refused below: 10 blocks become 8.
  // The cut value is also what block_count_ stores, so later loops stay within the slots.
  const std::uint64_t blocks = std::min<std::uint64_t>(config.rnnformer_blocks, MAX_SLOTS);

  // This has to precede the division by s that gives F1.
  if (s == 0) return fail("FastEnhancer: freq_stride is 0: attempt to divide by zero");
  if (stages > MAX_SLOTS)
    return fail("FastEnhancer: {} encoder stages, at most {} can run", stages, MAX_SLOTS);
  if (layers > MAX_SLOTS)
    return fail("FastEnhancer: {} decoder layers, at most {} can run", layers, MAX_SLOTS);
  // The decoder walks down the encoder levels, one per layer and one for the last merge. Three
  // stages give levels 3, 2, 1 and 0, which is enough for three layers; a fourth would move the
  // unsigned level index in forward below 0.
  if (layers > stages)
    return fail(
        "FastEnhancer: {} decoder layers need {} encoder levels, {} encoder stages give "
        "{}: Iterator should have enough items in it",
        layers, layers + 1, stages, stages + 1);
  const std::uint64_t half = config.fft_size / 2;
  // Multiplying back detects a remainder. With fft_size 512, half is 256: a stride of 4 gives 64
  // bins and passes, while 3 gives 85 and 85 x 3 = 255 is refused.
  const std::uint64_t F1 = half / s;
  if (F1 == 0 || F1 * s != half)
    return fail(
        "FastEnhancer: fft_size {} gives {} bins, not a non-zero multiple of the "
        "frequency stride {}",
        config.fft_size, half, s);
  // M below Q keeps the unsigned Q - (M + 1) in forward from wrapping, and also means that M + 1
  // cannot overflow.
  if (Q == 0 || M >= Q)
    return fail("FastEnhancer: lookahead {} needs {} window frames, filter_order is {}", M, M + 1,
                Q);
  if (Cr == 0 || Fr == 0 || Hf == 0)
    return fail(
        "FastEnhancer: rnnformer_channels {}, rnnformer_freqs {} and ffn_hidden {} must "
        "all be at least 1",
        Cr, Fr, Hf);
  // Both products are checked before use as channel counts. Since s is at least 1, a valid 2 x Q x
  // s also means that the plain 2 * Q further down cannot overflow.
  const auto doubled = morvex::checks::mul(2, C);
  const auto taps = morvex::checks::mul(2, Q, s);
  if (!doubled || !taps)
    return fail("FastEnhancer: channel counts 2 x {} or 2 x {} x {} overflow", C, Q, s);
  const morvex::Activation act = morvex::to_activation(config.activation);
  const std::uint64_t T = M + 1;  // encoder frames

  // Encoder: [1, 2, M + 1, F - 1] -> [1, C, M + 1, F1], then C -> C at every stage.
  auto input_conv = sized_block("encoder.input_conv", block_config(1, k_in, 2, C, 0, s, act),
                                params.encoder.input_conv, T, half, F1);
  if (!input_conv.ok()) return qor_common::unexpected(input_conv.error());
  std::array<std::optional<Conv2dNormAct>, MAX_SLOTS> stage_blocks;
  for (std::uint64_t i = 0; i < stages; ++i) {
    const std::string where = qor_common::format("encoder.stages[{}]", i);
    const auto& p = params.encoder.stages[i];
    if (!p) return fail("{}: Params should exist", where);
    // A look-ahead stage spans M + 1 frames with a lookahead of M, so its output for the oldest
    // frame takes in the M newer ones. With M = 2 that is a kernel of 3 over frames 0 to 2. The
    // other stages see one frame at a time.
    const bool ahead = i < config.lookahead_stages;
    auto b = sized_block(
        where,
        block_config(ahead ? M + 1 : 1, config.encoder_kernel_freq, C, C, ahead ? M : 0, 1, act),
        *p, T, F1, F1);
    if (!b.ok()) return qor_common::unexpected(b.error());
    stage_blocks[i].emplace(std::move(b).value());
  }

  // RNNFormer: F1 -> Fr along frequency, C -> Cr along channels, and back.
  const auto& rp = params.rnn_former;
  auto freq_in = linear("rnn_former.freq_in_linear", rp.freq_in_linear, F1, Fr);
  if (!freq_in.ok()) return qor_common::unexpected(freq_in.error());
  auto freq_out = linear("rnn_former.freq_out_linear", rp.freq_out_linear, Fr, F1);
  if (!freq_out.ok()) return qor_common::unexpected(freq_out.error());
  // From here on a single frame is processed, so sizes are checked for 1 frame and not T. These
  // two 1 x 1 blocks change only the channel count and have no activation.
  auto channel_in =
      sized_block("rnn_former.channel_in_conv", block_config(1, 1, C, Cr, 0, 1, std::nullopt),
                  rp.channel_in_conv, 1, Fr, Fr);
  if (!channel_in.ok()) return qor_common::unexpected(channel_in.error());
  auto channel_out =
      sized_block("rnn_former.channel_out_conv", block_config(1, 1, Cr, C, 0, 1, std::nullopt),
                  rp.channel_out_conv, 1, Fr, Fr);
  if (!channel_out.ok()) return qor_common::unexpected(channel_out.error());
  std::array<std::optional<RnnFormerBlock>, MAX_SLOTS> block_slots;
  for (std::uint64_t j = 0; j < blocks; ++j) {
    const std::string where = qor_common::format("rnn_former.blocks[{}]", j);
    if (!rp.blocks[j]) return fail("{}: Item should exist", where);
    auto b = named(where, RnnFormerBlock::create(*rp.blocks[j], Cr, Fr, Hf));
    if (!b.ok()) return qor_common::unexpected(b.error());
    block_slots[j].emplace(std::move(b).value());
  }

  // Decoder: each layer merges one encoder level (2C -> C), then the output convolution
  // predicts 2 Q s channels that the shuffle turns into 2 Q taps over F - 1 bins.
  const auto& dp = params.decoder;
  std::array<std::optional<DecoderLayer>, MAX_SLOTS> layer_slots;
  for (std::uint64_t j = 0; j < layers; ++j) {
    const std::string where = qor_common::format("decoder.layers[{}]", j);
    if (!dp.layers[j]) return fail("{}: Item should exist", where);
    // The input has 2C channels because forward concatenates the running signal and one encoder
    // level, C channels each.
    auto merge = sized_block(where + ".merge_conv", block_config(1, 1, *doubled, C, 0, 1, act),
                             dp.layers[j]->merge_conv, 1, F1, F1);
    if (!merge.ok()) return qor_common::unexpected(merge.error());
    auto conv = sized_block(where + ".layer_conv",
                            block_config(1, config.decoder_kernel_freq, C, C, 0, 1, act),
                            dp.layers[j]->layer_conv, 1, F1, F1);
    if (!conv.ok()) return qor_common::unexpected(conv.error());
    layer_slots[j].emplace(DecoderLayer{std::move(merge).value(), std::move(conv).value()});
  }
  auto merge = sized_block("decoder.merge_conv", block_config(1, 1, *doubled, C, 0, 1, act),
                           dp.merge_conv, 1, F1, F1);
  if (!merge.ok()) return qor_common::unexpected(merge.error());

  // k_in is at least 1: the input block has refused 0.
  morvex::BlockPadding pad;
  // The two sides add up to k_in - 1, which keeps the bin count at F1. An even kernel puts the
  // extra bin on the right: a kernel of 8 pads 3 and 4.
  pad.freq_left = (k_in - 1) / 2;
  pad.freq_right = k_in - 1 - pad.freq_left;
  morvex::Conv2dConfig oc;
  oc.in_channels = C;
  // The shuffle trades channels for bins by the factor s. With Q = 5, s = 4 and F1 = 64, 40
  // channels over 64 bins become 10 channels over 256.
  oc.out_channels = *taps;
  oc.kernel_size = {1, k_in};
  const auto& ow = dp.output_conv.conv;
  auto out_conv =
      named("decoder.output_conv",
            morvex::Conv2d::create(oc, ow.weight, ow.bias.has_value() ? &ow.bias : nullptr));
  if (!out_conv.ok()) return qor_common::unexpected(out_conv.error());
  auto output = named("decoder.output_conv", morvex::Conv2dNormActPixelShuffle::create(
                                                 pad, std::move(out_conv).value(), std::nullopt,
                                                 std::nullopt, 0, s, 2 * Q, std::nullopt));
  if (!output.ok()) return qor_common::unexpected(output.error());
  auto out_size = named("decoder.output_conv", output.value().output_size(1, F1));
  if (!out_size.ok()) return qor_common::unexpected(out_size.error());
  // forward reshapes this output to two planes of Q taps over half bins, so exactly these sizes
  // are required.
  if (out_size.value().channels != 2 * Q || out_size.value().time != 1 ||
      out_size.value().freq != half)
    return fail(
        "decoder.output_conv: gives {} channels x {} frames x {} bins, expected {} x 1 x {}",
        out_size.value().channels, out_size.value().time, out_size.value().freq, 2 * Q, half);

  FastEnhancer net(std::move(input_conv).value(), std::move(channel_in).value(),
                   std::move(channel_out).value(), freq_in.value(), freq_out.value(),
                   std::move(merge).value(), std::move(output).value());
  // The constructor takes only the parts that have no empty state. Slots and counts start out
  // empty or zero and must be set here, each count together with its array, because the forward
  // pass trusts the counts to say which slots are filled.
  net.stages_ = std::move(stage_blocks);
  net.stage_count_ = stages;
  net.blocks_ = std::move(block_slots);
  net.block_count_ = blocks;
  net.layers_ = std::move(layer_slots);
  net.layer_count_ = layers;
  net.filter_order_ = Q;
  net.lookahead_ = M;
  net.lookahead_stages_ = config.lookahead_stages;
  net.half_ = half;
  net.freq_ = F1;
  net.channels_ = C;
  return net;
}

const RnnFormerBlock& FastEnhancer::block(std::uint64_t j) const {
  MORVEX_CHECK_INDEX(j, block_count_);
  QOR_CHECK(blocks_[j].has_value(), "RNNFormer block {} is not built", j);
  return *blocks_[j];
}

void FastEnhancer::reset() {
  // Only the built slots are visited. A reset clears the recurrent history and leaves the weights
  // alone.
  for (std::uint64_t j = 0; j < block_count_; ++j) {
    QOR_CHECK(blocks_[j].has_value(), "RNNFormer block {} is not built", j);
    blocks_[j]->reset();
  }
}

// --- forward ------------------------------------------------------------------------------

TensorMut FastEnhancer::rnn_former(morvex::ArenaContext& context, TensorMut& e) {
  const std::uint64_t C = channels_, F1 = freq_;
  // With one batch entry and one frame, [1, C, 1, F] and [1, 1, C, F] share one layout.
  TensorMut x = e.view_mut();
  // Only the view is reshaped; e keeps its own dims for the residual at the end and for the
  // decoder. Bins are already last, so the linear layer can map F1 to Fr without moving data.
  x.reshape(Dims{1, 1, C, F1});
  x = freq_in_linear_.forward(context, std::move(x));  // [1, 1, C, Fr]
  const std::uint64_t Fr = x.dim(3);
  x.reshape(Dims{1, C, 1, Fr});
  x = channel_in_conv_.forward(context, std::move(x));  // [1, Cr, 1, Fr]
  // Each block expects time, batch, frequency, channels. The frame axis 2 therefore goes first and
  // the channel axis 1 last; the permutation after the loop undoes this.
  TensorMut z = x.permute_copy(context, {2, 0, 3, 1});  // [1, 1, Fr, Cr]
  x.release();
  for (std::uint64_t j = 0; j < block_count_; ++j) {
    QOR_CHECK(blocks_[j].has_value(), "RNNFormer block {} is not built", j);
    // Every block moves its own GRU on by one step here, so running the same window twice does not
    // repeat the first result in general.
    z = blocks_[j]->forward(context, std::move(z));
  }
  TensorMut y = z.permute_copy(context, {1, 3, 0, 2});  // [1, Cr, 1, Fr]
  z.release();
  y = channel_out_conv_.forward(context, std::move(y));  // [1, C, 1, Fr]
  y.reshape(Dims{1, 1, C, Fr});
  y = freq_out_linear_.forward(context, std::move(y));  // [1, 1, C, F1]
  y.reshape(Dims{1, C, 1, F1});
  y.add(e);  // the residual over the whole RNNFormer
  return y;
}

TensorMut FastEnhancer::forward(morvex::ArenaContext& context, const morvex::TensorRecord& window) {
  const std::uint64_t F = bins(), Q = filter_order_, M = lookahead_;
  QOR_CHECK(window.ndim() == 4 && window.dim(0) == 1 && window.dim(1) == 2 && window.dim(2) == F &&
                window.dim(3) == Q,
            "spectrum window {} for a network of {} bins and {} frames", dims_text(window), F, Q);
  const auto half = static_cast<std::int64_t>(half_);

  // Only the feature frame of the oldest encoder frame goes on from every level, so a
  // level needs all M + 1 frames only when a look-ahead stage reads it; one-frame
  // kernels compute each frame on its own.
  auto level_frames = [&](std::uint64_t i) {
    // Level i is what stage i reads. With M = 2, four stages and two look-ahead stages, levels 0
    // and 1 hold 3 frames and the later ones 1. Without look-ahead stages even the input block
    // gets a single frame.
    return i < stage_count_ && i < lookahead_stages_ ? M + 1 : std::uint64_t{1};
  };

  // 1. a: every bin but the last, [1, 2, F - 1, Q]; c: the frames the encoder reads,
  // frequency last, [1, 2, T, F - 1], from the oldest of the newest M + 1 frames on.
  TensorMut a = reshaped_copy(context, window.view({{0, MAX}, {0, MAX}, {0, half}, {0, MAX}}),
                              Dims{1, 2, half_, Q});
  const std::uint64_t T = level_frames(0);
  TensorMut c = TensorMut::temporary_uninit(context, Dims{1, 2, T, half_});
  {
    TensorMut b = a.permute_copy(context, {0, 1, 3, 2});  // [1, 2, Q, F - 1]
    // Frames are stored oldest first. With Q = 5 and M = 2 this is frame 2: a look-ahead stage
    // needs frames 2 to 4, otherwise frame 2 alone is copied.
    const auto first = static_cast<std::int64_t>(Q - (M + 1));
    c.copy_from_tensor(
        b.view({{0, MAX}, {0, MAX}, {first, first + static_cast<std::int64_t>(T)}, {0, MAX}}));
    b.release();
  }

  // 2-3. Encoder levels: skip[0] the input block's, skip[i + 1] stage i's, each cut to
  // the feature frame of its oldest frame, [1, C, 1, F1], once no look-ahead stage is
  // left to read it.
  std::array<TensorMut, MAX_SLOTS + 1> skip;
  auto keep_oldest_frame = [&](std::uint64_t i) {
    // A level that already has one frame is left as it is, so calling this twice on a level costs
    // no second copy.
    if (skip[i].dim(2) == 1) return;
    TensorMut frame = TensorMut::temporary_uninit(context, Dims{1, channels_, 1, freq_});
    frame.copy_from_tensor(skip[i].view({{0, MAX}, {0, MAX}, {0, 1}, {0, MAX}}));
    skip[i] = std::move(frame);
  };
  skip[0] = input_conv_.forward(context, std::move(c));
  for (std::uint64_t i = 0; i < stage_count_; ++i) {
    QOR_CHECK(stages_[i].has_value(), "encoder stage {} is not built", i);
    // The stage gets a view, so skip[i] survives for the decoder. It may be cut only after this
    // call, because a look-ahead stage needs all its frames.
    skip[i + 1] = stages_[i]->forward(context, skip[i].view_mut());
    keep_oldest_frame(i);
    // Cutting the new level now means that the next stage computes one frame instead of M + 1.
    // With a single look-ahead stage, every stage from the second on runs on one frame.
    if (level_frames(i + 1) == 1) keep_oldest_frame(i + 1);
  }
  keep_oldest_frame(stage_count_);

  // 4-5. RNNFormer over the encoder output, which stays for the decoder.
  TensorMut x = rnn_former(context, skip[stage_count_]);

  // 6. Decoder: layer j merges level stage_count - j, the last merge the level after.
  std::uint64_t next = stage_count_;
  for (std::uint64_t j = 0; j < layer_count_; ++j) {
    QOR_CHECK(layers_[j].has_value(), "decoder layer {} is not built", j);
    // The running signal comes first and the encoder level second. The merge weights are tied to
    // this channel order, so swapping the two would keep every shape valid and change the result.
    TensorMut cat = morvex::concat::concat_into_temporary(context, x, skip[next--], 1);
    x.release();
    x = layers_[j]->layer_conv.forward(context,
                                       layers_[j]->merge_conv.forward(context, std::move(cat)));
  }
  {
    TensorMut cat = morvex::concat::concat_into_temporary(context, x, skip[next], 1);
    x.release();
    x = merge_conv_.forward(context, std::move(cat));  // [1, C, 1, F1]
  }
  x = output_conv_.forward(context, std::move(x));  // [1, 2 Q, 1, F - 1]
  // Channels 0 .. Q - 1 are the real parts of the taps, Q .. 2Q - 1 the imaginary parts.
  x.reshape(Dims{1, 2, Q, half_});
  // Taps go last so that w has the same layout as a, one tap for each bin and window frame.
  TensorMut w = x.permute_copy_into_output(context, {0, 1, 3, 2});  // [1, 2, F - 1, Q]
  x.release();
  // This also frees the levels that no decoder step has merged.
  for (auto& level : skip) level.release();

  // 7. The taps over the whole window, and a zero top bin.
  TensorMut y = morvex::ComplexSpectrogramFilter::forward(context, std::move(a), std::move(w));
  TensorMut out = TensorMut::heap_uninit(context, Dims{1, 2, F, 1});
  // The single pad adds one zero entry at the high end of the bin axis, replacing the bin left out
  // in step 1: 256 filtered bins become 257.
  morvex::pad::pad_into_tensor_with(y, out, morvex::Pads{0, 0, 0, 1});
  y.release();
  return out;
}

}  // namespace fast_enhancer
