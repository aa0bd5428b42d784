/*
 * Builds and runs two chains of convolution blocks, one over ERB energies and one over the complex
 * low bins, and joins them into one embedding per frame. Creation first sizes the parts from the
 * configuration, then replays the frame and bin counts through the blocks to prove that they fit,
 * so the forward pass checks just its inputs. The complex path goes through a grouped linear layer
 * to reach the width of the ERB path before both enter the GRU. Block outputs are kept for the
 * caller as skip connections. The GRU state is the only thing that passes from one call to the
 * next.
 */
#include "morvex/custom_layers/dfn/encoder.hpp"

#include <string_view>

#include "morvex/tensor/concat.hpp"
#include "qor-common/fatal.hpp"

namespace dfn {

using morvex::Conv2dNormAct;
using morvex::TensorMut;
using qor_common::fail;

// A message that begins with one of the fixed texts is returned untouched; others gain the place
// as a prefix. "Params should exist" from the embedding layer therefore stays bare, while its
// group count error becomes "embedding_linear: GroupedLinear: ...".
qor_common::Error in_block(std::string_view where, const qor_common::Error& error) {
  static constexpr std::string_view fixed[] = {
      "Conv2dNormAct is configured with", "Params should exist", "SqueezedGru is configured with",
      "GruParams missing layer parameters", "GRU layer was configured with bias",
      "LeakyReLU activation is not supported", "Unsupported activation"};
  for (auto f : fixed) {
    if (error.message.starts_with(f)) return error;
  }
  return qor_common::Error{std::string(where) + ": " + error.message};
}

namespace {

// Sets what the six blocks share: no frequency dilation, ReLU, padding in frequency and
// normalization. The stages differ in kernel, channels, lookahead, stride and time padding.
morvex::Conv2dNormActConfig block(std::array<std::uint64_t, 2> kernel, std::uint64_t in,
                                  std::uint64_t out, std::uint64_t lookahead,
                                  std::uint64_t stride, bool time_padding, bool separable) {
  morvex::Conv2dNormActConfig c;
  c.kernel_time = kernel[0];
  c.kernel_freq = kernel[1];
  c.in_channels = in;
  c.out_channels = out;
  c.lookahead = lookahead;
  c.freq_stride = stride;
  c.freq_dilation = 1;
  c.activation = morvex::Activation::Relu;
  c.freq_padding = true;
  c.time_padding = time_padding;
  c.separable = separable;
  c.norm = true;
  return c;
}

}  // namespace

qor_common::Result<Encoder> Encoder::create(const EncoderConfig& config,
                                            const qormodel::dfn::EncoderParams& params) {
  const std::uint64_t C = config.conv_channels, E = config.erb_bands, Fd = config.df_bins;
  const bool sep = config.separable;
  if (C == 0 || E == 0 || Fd == 0 || config.hidden_size == 0)
    return fail("dfn::Encoder: {} channels, {} ERB bands, {} DF bins and hidden size {} must all "
                "be at least 1",
                C, E, Fd, config.hidden_size);
  // With sizes up to 2^31, a product such as C * Fd is at most 2^62, so the size arithmetic below
  // cannot overflow 64 bits.
  if (C > (std::uint64_t{1} << 31) || E > (std::uint64_t{1} << 31) || Fd > (std::uint64_t{1} << 31))
    return fail("dfn::Encoder: sizes {}, {}, {} are too large", C, E, Fd);
  const std::uint64_t la = config.conv_lookahead;
  struct Stage {
    const char* name;
    morvex::Conv2dNormActConfig cfg;
    const qormodel::Conv2dNormActParams* params;
  };
  // The order is a contract with forward, which addresses the blocks by index: 0 to 3 are the ERB
  // path, 4 and 5 the complex path. The two input blocks have no time padding and so use up the
  // kt_in frames; the others pad in time and keep the frame count.
  const Stage stages[6] = {
      {"erb_input_conv", block(config.input_kernel, 1, C, la, 1, false, sep), &params.erb_input_conv},
      {"erb_stage_1", block(config.conv_kernel, C, C, 0, 2, true, sep), &params.erb_stage_1},
      {"erb_stage_2", block(config.conv_kernel, C, C, 0, 2, true, sep), &params.erb_stage_2},
      {"erb_stage_3", block(config.conv_kernel, C, C, 0, 1, true, sep), &params.erb_stage_3},
      {"complex_input_conv", block(config.input_kernel, 2, C, la, 1, false, sep),
       &params.complex_input_conv},
      {"complex_stage_1", block(config.conv_kernel, C, C, 0, 2, true, sep), &params.complex_stage_1},
  };
  std::array<std::optional<Conv2dNormAct>, 6> built;
  for (int i = 0; i < 6; ++i) {
    auto b = Conv2dNormAct::create(stages[i].cfg, *stages[i].params);
    if (!b.ok()) return qor_common::unexpected(in_block(stages[i].name, b.error()));
    built[i].emplace(std::move(b).value());
  }
  // With C = 8, Fd = 32 and E = 16 this gives 128 features in and 32 out. The divisions round
  // down, so the sizes the blocks really produce are compared with these further on.
  const std::uint64_t emb_in = C * Fd / 2, emb_out = C * E / 4;
  auto linear = GroupedLinear::create({emb_in, emb_out, config.linear_groups}, params.embedding_linear);
  if (!linear.ok()) return qor_common::unexpected(in_block("embedding_linear", linear.error()));
  SqueezedGruConfig gc;
  gc.gru_layers = config.gru_layers;
  gc.groups = config.linear_groups;
  // The GRU sees the ERB features and the projected complex features side by side, each emb_out
  // wide: 2 * 32 = 64 in the example above.
  gc.input_size = 2 * emb_out;
  gc.hidden_size = config.hidden_size;
  auto gru = SqueezedGru::create(gc, params.embedding_gru);
  if (!gru.ok()) return qor_common::unexpected(in_block("embedding_gru", gru.error()));

  // Sizes for the kt_in frames the callers feed: every output has one frame.
  EncoderShapes s;
  const std::uint64_t kt_in = config.input_kernel[0];
  // Computes the output size of block i, stores it in out and refuses an empty one. The calls
  // below must follow the data path, since each takes the size stored by an earlier one.
  auto step = [&](int i, std::uint64_t t, std::uint64_t f,
                  morvex::FeatureSize& out) -> qor_common::Result<void> {
    auto r = built[i]->output_size(t, f);
    if (!r.ok()) return qor_common::unexpected(in_block(stages[i].name, r.error()));
    out = r.value();
    if (out.time == 0 || out.freq == 0)
      return fail("dfn::Encoder {}: output of {} frames and {} bins", stages[i].name, out.time,
                  out.freq);
    return {};
  };
  QOR_TRY(step(0, kt_in, E, s.e0));
  QOR_TRY(step(1, s.e0.time, s.e0.freq, s.e1));
  QOR_TRY(step(2, s.e1.time, s.e1.freq, s.e2));
  QOR_TRY(step(3, s.e2.time, s.e2.freq, s.e3));
  QOR_TRY(step(4, kt_in, Fd, s.c0));
  morvex::FeatureSize c1;
  QOR_TRY(step(5, s.c0.time, s.c0.freq, c1));
  // For 32 bins halved to 16 and 8 channels this is 128, equal to emb_in. An Fd whose halved bin
  // count rounds differently from C * Fd / 2 is refused here.
  if (c1.freq * C != emb_in)
    return fail("dfn::Encoder: the complex path gives {} features ({} bins x {} channels), "
                "embedding_linear takes {}",
                c1.freq * C, c1.freq, C, emb_in);
  if (s.e3.freq * C != emb_out)
    return fail("dfn::Encoder: the ERB path gives {} features ({} bins x {} channels), the "
                "embedding GRU expects {}",
                s.e3.freq * C, s.e3.freq, C, emb_out);
  // The two paths are joined along the feature axis, which needs equal frame counts.
  if (c1.time != s.e3.time)
    return fail("dfn::Encoder: the complex path gives {} frames, the ERB path {}", c1.time,
                s.e3.time);
  std::array<Conv2dNormAct, 6> blocks{std::move(*built[0]), std::move(*built[1]),
                                      std::move(*built[2]), std::move(*built[3]),
                                      std::move(*built[4]), std::move(*built[5])};
  return Encoder(config, std::move(blocks), std::move(gru).value(), std::move(linear).value(), s);
}

EncoderOutput Encoder::forward(morvex::ArenaContext& context, TensorMut& erb_features,
                               TensorMut& complex_features) {
  // More frames than kt_in are accepted, but fewer would leave the input blocks without a full
  // kernel.
  QOR_CHECK(erb_features.ndim() == 4 && complex_features.ndim() == 4 &&
                erb_features.dim(0) == complex_features.dim(0) &&
                erb_features.dim(2) == complex_features.dim(2) &&
                erb_features.dim(3) == config_.erb_bands &&
                complex_features.dim(3) == config_.df_bins &&
                erb_features.dim(2) >= config_.input_kernel[0],
            "encoder inputs do not match the encoder's configuration");
  EncoderOutput out;
  // Each block gets a borrowed view of the previous output, so the tensors in out stay owned and
  // can be returned as skips.
  out.e0 = blocks_[0].forward(context, erb_features.view_mut());
  out.e1 = blocks_[1].forward(context, out.e0.view_mut());
  out.e2 = blocks_[2].forward(context, out.e1.view_mut());
  out.e3 = blocks_[3].forward(context, out.e2.view_mut());
  out.c0 = blocks_[4].forward(context, complex_features.view_mut());
  TensorMut c1 = blocks_[5].forward(context, out.c0.view_mut());

  // [B, C, T, F1] -> [B, T, F1, C] -> [B, T, F1 C]
  TensorMut c = c1.permute_copy(context, {0, 2, 3, 1});
  c.flatten_range();
  c1.release();
  TensorMut s = embedding_linear_.forward(context, std::move(c));
  // Applied to the projected complex features alone, before they are joined with the ERB features.
  s.relu();
  TensorMut q = out.e3.permute_copy(context, {0, 2, 3, 1});
  q.flatten_range();
  // The ERB features come first and the complex ones second; swapping them would keep the sizes
  // valid but feed the GRU weights the wrong inputs.
  TensorMut x = morvex::concat::concat_into_temporary(context, q, s, -1);
  out.emb = embedding_gru_.forward(context, std::move(x));
  q.release();
  s.release();
  return out;
}

}  // namespace dfn
