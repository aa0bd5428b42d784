/*
 * Builds a DeepFilterNet speech enhancer from a configuration and its weights, then turns one
 * window of spectrum frames into one enhanced frame per call. Creation builds the layers first and
 * then checks that their sizes fit, because the forward pass adds and indexes tensors on the
 * strength of those checks. In the forward pass an encoder condenses a few frames into an
 * embedding, which drives two decoders: one gives gains per ERB band, the other complex filter
 * taps for the low bins. The low bins are filtered over the window, the high bins come from a
 * single frame, and the gains then scale both. Recurrent state carries over between calls, so
 * windows must arrive in stream order, with a reset before a new stream.
 */
#include "morvex/custom_layers/dfn/deep_filter_net.hpp"

#include <cmath>
#include <string>

#include "morvex/custom_layers/common/checks.hpp"
#include "morvex/custom_layers/common/complex_filter.hpp"
#include "morvex/layers/matmul.hpp"
#include "morvex/tensor/concat.hpp"
#include "qor-common/fatal.hpp"
#include "qormodel/codec.hpp"

namespace dfn {

using morvex::Conv2dNormAct;
using morvex::Conv2dNormActPixelShuffle;
using morvex::Dims;
using morvex::TensorMut;
using morvex::checks::dims_text;
using morvex::view::MAX;
using qor_common::fail;
using qor_common::Result;

namespace {

// Common settings of the plain decoder convolutions. Stride 1, dilation 1 and padding on both axes
// are meant to keep the frame and bin counts, which create confirms with expect_size; zero
// lookahead means the decoders add no delay of their own.
morvex::Conv2dNormActConfig decoder_block(std::uint64_t kt, std::uint64_t kf, std::uint64_t in,
                                          std::uint64_t out, morvex::Activation act,
                                          bool separable) {
  morvex::Conv2dNormActConfig c;
  c.kernel_time = kt;
  c.kernel_freq = kf;
  c.in_channels = in;
  c.out_channels = out;
  c.lookahead = 0;
  c.freq_stride = 1;
  c.freq_dilation = 1;
  c.activation = act;
  c.freq_padding = true;
  c.time_padding = true;
  c.separable = separable;
  c.norm = true;
  return c;
}

// Passes a success through unchanged and puts the block's path, such as "erb_decoder.gru", on an
// error, so a failure deep inside a layer still tells which set of weights caused it.
template <class T>
Result<T> named(std::string_view where, Result<T> r) {
  if (!r.ok()) return qor_common::unexpected(in_block(where, r.error()));
  return r;
}

// The size a block gives for one frame of `freq` bins, which must be `want_channels` x 1
// x `want_freq`.
template <class Block>
Result<void> expect_size(std::string_view where, const Block& b, std::uint64_t freq,
                         std::uint64_t want_channels, std::uint64_t want_freq) {
  // Asks for the size without running the block, so a mismatch surfaces while the network is being
  // created and not in the middle of a forward call.
  auto s = b.output_size(1, freq);
  if (!s.ok()) return qor_common::unexpected(in_block(where, s.error()));
  if (s.value().channels != want_channels || s.value().time != 1 || s.value().freq != want_freq)
    return fail("{}: gives {} channels x {} frames x {} bins, expected {} x 1 x {}", where,
                s.value().channels, s.value().time, s.value().freq, want_channels, want_freq);
  return {};
}

}  // namespace

// Computes 2 * hop / fft^2, the factor forward multiplies the window by and later divides the
// output by. For fft_size 960 and hop_size 480 that is 960 / 921600 = 1/960, about 0.00104.
Result<float> input_scale(std::uint64_t fft_size, std::uint64_t hop_size) {
  if (fft_size == 0 || hop_size == 0)
    return fail("fft_size {} and hop_size {} must be at least 1: the input scale divides the output",
                fft_size, hop_size);
  // Converting before squaring keeps fft_size * fft_size out of integer arithmetic, where it could
  // wrap. In float a huge size overflows to infinity instead, the scale becomes 0 and the test
  // below rejects it.
  const float f = static_cast<float>(fft_size);
  const float scale = (2.0f * static_cast<float>(hop_size)) / (f * f);
  // Rejects zero, subnormal, infinite and NaN scales: zero would make the final division in
  // forward meaningless, and a subnormal one would lose precision.
  if (!std::isnormal(scale))
    return fail("fft_size {} and hop_size {} give the input scale {}, not a normal number",
                fft_size, hop_size, scale);
  return scale;
}

// Works in three stages: build each block from its weights, compare the sizes of neighbouring
// blocks, then fill in the fields forward reads. The first failure is returned and no network is
// made. The result keeps a pointer into params, so params must outlive the network and stay at the
// same address.
Result<DeepFilterNet> DeepFilterNet::create(const qormodel::DeepFilterNetConfig& config,
                                            const qormodel::DeepFilterNetParams& params) {
  // Every tensor once, before any layer is built over it: a non-finite weight would turn
  // every later output into NaN.
  QOR_TRY(qormodel::check_finite_tensors(params, "DeepFilterNet"));
  const std::uint64_t C = config.conv_channels, E = config.erb_bands, Fd = config.df_bins;
  const std::uint64_t O = config.filter_order, L = config.filter_lookahead;
  const std::uint64_t K = config.conv_lookahead, H = config.hidden_size;
  const std::uint64_t G = config.linear_groups;
  const std::uint64_t kt = config.conv_kernel[0], kf = config.conv_kernel[1];
  const bool sep = config.separable;

  EncoderConfig ec;
  ec.erb_bands = E;
  ec.df_bins = Fd;
  ec.conv_channels = C;
  ec.input_kernel = config.input_kernel;
  ec.conv_kernel = config.conv_kernel;
  ec.linear_groups = G;
  ec.hidden_size = H;
  ec.gru_layers = config.encoder_gru_layers;
  ec.conv_lookahead = K;
  ec.separable = sep;
  auto encoder = Encoder::create(ec, params.encoder);
  if (!encoder.ok()) return qor_common::unexpected(encoder.error());

  if (config.upsampling == qormodel::UpsampleConv::Transposed)
    return fail("not implemented: Transposed upsampling convolution not supported yet");

  const auto& ed = params.erb_decoder;
  SqueezedGruConfig erb_gc;
  // One frame of GRU output is later folded into [f3_, C] and added to the skip_3 output. With C =
  // 64 and E = 32 it holds 512 values, which is 8 bins of 64 channels.
  erb_gc.output_size = C * E / 4;
  erb_gc.gru_layers = config.erb_gru_layers;
  erb_gc.groups = G;
  erb_gc.input_size = H;
  erb_gc.hidden_size = H;
  auto erb_gru = named("erb_decoder.gru", SqueezedGru::create(erb_gc, ed.gru));
  if (!erb_gru.ok()) return qor_common::unexpected(erb_gru.error());

  const auto relu = morvex::Activation::Relu;
  // A 1 x 1 convolution that keeps C channels, so an encoder output can be added to the decoder
  // path at the same level.
  auto skip_block = [&](const char* where, const qormodel::Conv2dNormActParams& p) {
    return named(where, Conv2dNormAct::create(decoder_block(1, 1, C, C, relu, sep), p));
  };
  auto skip_3 = skip_block("erb_decoder.skip_3", ed.skip_3);
  if (!skip_3.ok()) return qor_common::unexpected(skip_3.error());
  auto skip_2 = skip_block("erb_decoder.skip_2", ed.skip_2);
  if (!skip_2.ok()) return qor_common::unexpected(skip_2.error());
  auto skip_1 = skip_block("erb_decoder.skip_1", ed.skip_1);
  if (!skip_1.ok()) return qor_common::unexpected(skip_1.error());
  auto skip_0 = skip_block("erb_decoder.skip_0", ed.skip_0);
  if (!skip_0.ok()) return qor_common::unexpected(skip_0.error());
  auto deep_conv = named("erb_decoder.deep_conv",
                         Conv2dNormAct::create(decoder_block(kt, kf, C, C, relu, sep), ed.deep_conv));
  if (!deep_conv.ok()) return qor_common::unexpected(deep_conv.error());
  auto upsample_1 = named("erb_decoder.upsample_1",
                          Conv2dNormActPixelShuffle::upsampler(kt, kf, C, sep, ed.upsample_1));
  if (!upsample_1.ok()) return qor_common::unexpected(upsample_1.error());
  auto upsample_2 = named("erb_decoder.upsample_2",
                          Conv2dNormActPixelShuffle::upsampler(kt, kf, C, sep, ed.upsample_2));
  if (!upsample_2.ok()) return qor_common::unexpected(upsample_2.error());
  // Without a configured activation the band gains go through a sigmoid and lie between 0 and 1.
  const morvex::Activation erb_act = config.erb_activation
                                         ? morvex::to_activation(*config.erb_activation)
                                         : morvex::Activation::Sigmoid;
  auto output_conv = named("erb_decoder.output_conv",
                           Conv2dNormAct::create(decoder_block(kt, kf, C, 1, erb_act, sep), ed.output_conv));
  if (!output_conv.ok()) return qor_common::unexpected(output_conv.error());

  const auto& dd = params.df_decoder;
  // Two channels per tap, the real and imaginary parts for each of the O frames, so that the
  // result lines up with the output of df_decoder.output_linear when forward adds them.
  auto skip_conv = named("df_decoder.skip_conv",
                         Conv2dNormAct::create(decoder_block(1, 1, C, 2 * O, relu, sep), dd.skip_conv));
  if (!skip_conv.ok()) return qor_common::unexpected(skip_conv.error());
  SqueezedGruConfig df_gc;
  df_gc.gru_layers = config.df_gru_layers;
  df_gc.groups = G;
  df_gc.input_size = H;
  df_gc.hidden_size = H;
  auto df_gru = named("df_decoder.gru", SqueezedGru::create(df_gc, dd.gru));
  if (!df_gru.ok()) return qor_common::unexpected(df_gru.error());
  // The product is checked because a wrapped value would pass as a small, plausible layer width.
  // For O = 5 and Fd = 96 it is 960 outputs per frame.
  auto taps = morvex::checks::mul(2, O, Fd);
  if (!taps) return fail("df_decoder: 2 x {} taps x {} bins overflows", O, Fd);
  auto df_output = named("df_decoder.output_linear",
                         GroupedLinear::create({H, *taps, G}, dd.output_linear));
  if (!df_output.ok()) return qor_common::unexpected(df_output.error());
  // Tanh applies unless the configuration names another activation; Linear turns it off, and
  // anything else is refused because forward can only switch tanh on or off.
  bool df_tanh = true;
  if (config.df_activation) {
    const auto a = morvex::to_activation(*config.df_activation);
    if (a == morvex::Activation::Linear)
      df_tanh = false;
    else if (a != morvex::Activation::Tanh)
      return fail("Unsupported activation {} in DfDecoder", morvex::activation_name(a));
  }

  std::optional<VadDecoder> vad;
  if (config.vad) {
    if (!params.vad_decoder) return fail("Expected VAD decoder params");
    VadDecoderConfig vc;
    vc.kernel = config.vad->kernel;
    vc.linear_features = H;
    vc.in_channels = 1;
    vc.channels = config.vad->channels;
    vc.extra_blocks = config.vad->extra_blocks;
    vc.lookahead = config.vad->lookahead;
    auto v = named("vad_decoder", VadDecoder::create(vc, *params.vad_decoder));
    if (!v.ok()) return qor_common::unexpected(v.error());
    // A dry run on one frame of width H, so that an extent the VAD decoder rejects is reported
    // here and not during forward.
    auto frames = named("vad_decoder", v.value().output_frames(1, H));
    if (!frames.ok()) return qor_common::unexpected(frames.error());
    vad.emplace(std::move(v).value());
  }

  std::optional<Film> film;
  if (config.speaker_fusion) {
    if (!params.film) return fail("Expected conditioner params");
    const auto& sf = *config.speaker_fusion;
    // The hidden width falls back to the speaker embedding size when it is not configured.
    const std::uint64_t h = sf.film_hidden_size.value_or(sf.embedding_size);
    // forward applies FiLM directly to the encoder embedding, so there must be one gamma and one
    // beta for each of its H features. That is also why the output layer below is 2 * feature_size
    // wide.
    if (sf.feature_size != H)
      return fail("film: feature size {} differs from the embedding width {}", sf.feature_size, H);
    if (sf.embedding_size == 0 || h == 0)
      return fail("film: embedding size {} and hidden size {} must be at least 1",
                  sf.embedding_size, h);
    auto hidden = morvex::Linear::create(params.film->hidden_linear.weight,
                                         params.film->hidden_linear.bias, sf.embedding_size, h);
    if (!hidden.ok()) return fail("film.hidden_linear: {}", hidden.error().message);
    auto out = morvex::Linear::create(params.film->output_linear.weight,
                                      params.film->output_linear.bias, h, 2 * sf.feature_size);
    if (!out.ok()) return fail("film.output_linear: {}", out.error().message);
    film.emplace(Film{hidden.value(), out.value(), sf.feature_size, sf.embedding_size});
  }

  auto erb_features = named("erb_matrix", ErbFeatures::create(params.erb_matrix, true));
  if (!erb_features.ok()) return qor_common::unexpected(erb_features.error());
  // The bin count is taken from the ERB matrix, not from fft_size, which only enters the input
  // scale. The inverse matrix and df_bins are checked against it.
  const std::uint64_t F = erb_features.value().bins();
  if (erb_features.value().bands() != E)
    return fail("erb_matrix: {} bands, the configuration has {}", erb_features.value().bands(), E);
  QOR_TRY(morvex::checks::matrix(params.inverse_erb_matrix, E, F, "inverse_erb_matrix"));
  // Equality is allowed: every bin is then deep-filtered and forward skips the high-band copy.
  if (Fd > F) return fail("df_bins {} exceed the {} bins of the ERB matrix", Fd, F);
  auto scale = input_scale(config.fft_size, config.hop_size);
  if (!scale.ok()) return qor_common::unexpected(scale.error());
  // output_frame_ is O - L - 1 in unsigned arithmetic and would wrap if L reached O. With O = 5
  // and L = 2 the output frame is index 2, leaving two later frames as lookahead.
  if (L >= O)
    return fail("filter_lookahead {} is not below filter_order {}", L, O);
  if (K > L)
    return fail("conv_lookahead {} exceeds filter_lookahead {}: the encoder would read past the "
                "window",
                K, L);
  const std::uint64_t kt_in = config.input_kernel[0];
  // One past the newest frame the encoder sees. With O = 5 and L = 2, K = 2 gives 5, the whole
  // window, while K = 0 gives 3, which stops at the output frame. K <= L, checked above, keeps it
  // within O.
  const std::uint64_t enc_end = K + O - L;
  // Keeps encoder_start_ = enc_end - kt_in from wrapping below zero. With enc_end = 5 and a
  // 3-frame kernel the encoder reads frames 2, 3 and 4.
  if (kt_in > enc_end)
    return fail("input kernel of {} frames is longer than the {} window frames up to the "
                "encoder's newest",
                kt_in, enc_end);

  // Sizes through the decoders, one frame per call.
  const EncoderShapes& s = encoder.value().shapes();
  for (const auto* e : {&s.e0, &s.e1, &s.e2, &s.e3, &s.c0}) {
    if (e->time != 1)
      return fail("dfn::Encoder: the blocks give {} frames per call, expected 1", e->time);
  }
  // These checks follow the additions in forward, where both operands need the same shape. Encoder
  // levels e0 to e3 of 32, 16, 8 and 8 bins fit: skip_2 stays at 8 to match deep_conv, upsample_2
  // goes from 8 to 16, upsample_1 from 16 to 32, and output_conv must end at E = 32.
  QOR_TRY(expect_size("erb_decoder.skip_3", skip_3.value(), s.e3.freq, C, s.e3.freq));
  QOR_TRY(expect_size("erb_decoder.deep_conv", deep_conv.value(), s.e3.freq, C, s.e3.freq));
  QOR_TRY(expect_size("erb_decoder.skip_2", skip_2.value(), s.e2.freq, C, s.e3.freq));
  QOR_TRY(expect_size("erb_decoder.upsample_2", upsample_2.value(), s.e2.freq, C, s.e1.freq));
  QOR_TRY(expect_size("erb_decoder.skip_1", skip_1.value(), s.e1.freq, C, s.e1.freq));
  QOR_TRY(expect_size("erb_decoder.upsample_1", upsample_1.value(), s.e1.freq, C, s.e0.freq));
  QOR_TRY(expect_size("erb_decoder.skip_0", skip_0.value(), s.e0.freq, C, s.e0.freq));
  QOR_TRY(expect_size("erb_decoder.output_conv", output_conv.value(), s.e0.freq, 1, E));
  QOR_TRY(expect_size("df_decoder.skip_conv", skip_conv.value(), s.c0.freq, 2 * O, Fd));

  // The blocks are matched to fields by position. Several share a type, so swapping two of them
  // would still compile and silently run the wrong weights.
  ErbDecoder erb{std::move(skip_0).value(),     std::move(skip_1).value(),
                 std::move(skip_2).value(),     std::move(skip_3).value(),
                 std::move(deep_conv).value(),  std::move(output_conv).value(),
                 std::move(upsample_1).value(), std::move(upsample_2).value()};
  DeepFilterNet net(std::move(encoder).value(), std::move(erb_gru).value(), std::move(erb),
                    std::move(skip_conv).value(), std::move(df_gru).value(),
                    std::move(df_output).value(), erb_features.value());
  net.df_bins_ = Fd;
  net.tap_channels_ = 2 * O;
  net.df_tanh_ = df_tanh;
  net.vad_ = std::move(vad);
  // Held by address, not copied; forward reads the matrix through this pointer on every call.
  net.inverse_erb_matrix_ = &params.inverse_erb_matrix;
  net.film_ = std::move(film);
  net.bins_ = F;
  net.filter_order_ = O;
  net.encoder_end_ = enc_end;
  net.encoder_start_ = enc_end - kt_in;
  net.output_frame_ = O - L - 1;
  net.erb_bands_ = E;
  net.f3_ = s.e3.freq;
  net.scale_ = scale.value();
  return net;
}

// Resets the encoder and both decoder GRUs. The spectrum window needs no reset, since the caller
// supplies it in full on each call.
void DeepFilterNet::reset() {
  encoder_.reset();
  erb_gru_.reset();
  df_gru_.reset();
}

// Takes a window [1, 2, F, O] with the oldest frame first and returns one frame [1, 2, F, 1], plus
// speech probabilities if there is a VAD decoder. Both arguments are taken over and released or
// consumed here. Each call advances the recurrent state, so running the same window twice need not
// give the same result.
DeepFilterNetOutput DeepFilterNet::forward(morvex::ArenaContext& context, TensorMut spectrum,
                                           TensorMut speaker) {
  const std::uint64_t F = bins_, O = filter_order_, Fd = df_bins_;
  QOR_CHECK(spectrum.ndim() == 4 && spectrum.dim(0) == 1 && spectrum.dim(1) == 2 &&
                spectrum.dim(2) == F && spectrum.dim(3) == O,
            "spectrum window {} for a network of {} bins and {} frames", dims_text(spectrum), F, O);
  const auto start = static_cast<std::int64_t>(encoder_start_);
  const auto end = static_cast<std::int64_t>(encoder_end_);

  // 1. The scaled copy of the window, read by everything below.
  TensorMut xs = TensorMut::temporary_uninit(context, Dims{1, 2, F, O});
  xs.copy_from_tensor(spectrum);
  // Scaling a copy leaves the values of the spectrum argument untouched. The encoder, the deep
  // filter and the high-band copy all read this scaled version, so one division at the end
  // restores the level of every bin.
  for (std::uint64_t i = 0; i < xs.numel(); ++i) xs.data()[i] *= scale_;

  // 2-4. Encoder input: the encoder's frames, as ERB features and the low-band spectrum.
  TensorMut xe = TensorMut::temporary_uninit(context, Dims{1, 2, F, encoder_end_ - encoder_start_});
  xe.copy_from_tensor(xs.view({{0, MAX}, {0, MAX}, {0, MAX}, {start, end}}));
  TensorMut feat_erb = erb_features_.forward(context, xe.view_mut());  // [1, 1, kt_in, E]
  // Puts frames before bins, the axis order of the encoder's input, after which the first Fd bins
  // can be cut from the last axis.
  TensorMut xp = xe.permute_copy(context, {0, 1, 3, 2});               // [1, 2, kt_in, F]
  TensorMut feat_cplx = TensorMut::temporary_uninit(context, Dims{1, 2, xp.dim(2), Fd});
  feat_cplx.copy_from_tensor(xp.view({{0, MAX}, {0, MAX}, {0, MAX}, {0, static_cast<std::int64_t>(Fd)}}));

  // 5. (e0, e1, e2, e3, emb, c0); one frame each.
  EncoderOutput enc = encoder_.forward(context, feat_erb, feat_cplx);
  feat_cplx.release();
  xp.release();
  feat_erb.release();
  xe.release();
  TensorMut emb = std::move(enc.emb);
  const std::uint64_t B = emb.dim(0), T = emb.dim(1), D = emb.dim(2);

  // 6. Speech probabilities from the embedding before FiLM.
  DeepFilterNetOutput result;
  if (vad_) {
    // The embedding is copied because the VAD decoder consumes its input while both other decoders
    // still need emb. The added axis of size 1 changes neither the element count nor the order.
    TensorMut v_in = TensorMut::temporary_uninit(context, Dims{B, 1, T, D});
    v_in.copy_from_tensor(emb);
    result.vad = vad_->forward(context, std::move(v_in));
  }

  // 7. FiLM: (gamma + 1) x + beta per batch entry, shared by its frames.
  if (film_ && speaker.has_value()) {
    QOR_CHECK(speaker.ndim() == 2 && speaker.dim(0) == B && speaker.dim(1) == film_->embedding_size,
              "speaker embedding {} for a network of embedding size {}", dims_text(speaker),
              film_->embedding_size);
    TensorMut h = film_->hidden_linear.forward(context, std::move(speaker));
    h.silu();
    TensorMut g = film_->output_linear.forward(context, std::move(h));  // [B, 2 D]
    TensorMut conditioned = TensorMut::heap_uninit(context, Dims{B, T, D});
    const float* gv = g.data();
    const float* x = emb.data();
    float* y = conditioned.data();
    // Each row of g holds D gammas followed by D betas. The + 1 makes gamma an offset from
    // identity, so zeros leave x as it is; gamma 0.5 and beta 0.1 turn 2.0 into 1.5 * 2.0 + 0.1 =
    // 3.1.
    for (std::uint64_t b = 0; b < B; ++b)
      for (std::uint64_t t = 0; t < T; ++t)
        for (std::uint64_t i = 0; i < D; ++i)
          y[(b * T + t) * D + i] = (gv[b * 2 * D + i] + 1.0f) * x[(b * T + t) * D + i] +
                                   gv[b * 2 * D + D + i];
    g.release();
    emb = std::move(conditioned);
  } else {
    speaker.release();
  }

  // 8. ERB decoder: the band gains m [B, 1, T, E].
  if (enc.e3.ndim() != 4) QOR_FATAL("Unexpected input shape");
  // The GRU consumes its input, so it gets a copy; emb itself is kept for the DF decoder in step
  // 9.
  TensorMut r_in = TensorMut::temporary_uninit(context, Dims(emb.dims()));
  r_in.copy_from_tensor(emb);
  TensorMut r = erb_gru_.forward(context, std::move(r_in));  // [B, T, C E / 4]
  // Bins form the outer axis and channels the inner one, the layout the GRU output is read in.
  // Reshaping straight to channels first would have the right shape but mix up the values, hence
  // the permutation that follows.
  r.reshape_infer({static_cast<std::int64_t>(B), static_cast<std::int64_t>(T),
                   static_cast<std::int64_t>(f3_), -1});
  TensorMut rp = r.permute_copy(context, {0, 3, 1, 2});  // [B, C, T, F3]
  r.release();
  // Climbs from the coarsest level to the finest: the skip convolution of each encoder output is
  // added to what came up from below, and the sum is processed further. Each encoder output is
  // moved in and can be used only once.
  TensorMut x = erb_.skip_3.forward(context, std::move(enc.e3));
  x.add(rp);
  rp.release();
  x = erb_.deep_conv.forward(context, std::move(x));
  TensorMut y = erb_.skip_2.forward(context, std::move(enc.e2));
  y.add(x);
  x = erb_.upsample_2.forward(context, std::move(y));
  y = erb_.skip_1.forward(context, std::move(enc.e1));
  y.add(x);
  x = erb_.upsample_1.forward(context, std::move(y));
  y = erb_.skip_0.forward(context, std::move(enc.e0));
  y.add(x);
  x.release();
  TensorMut m = erb_.output_conv.forward(context, std::move(y));

  // 9. DF decoder: the filter taps d [B, T, Fd, 2 O].
  if (emb.ndim() < 2) QOR_FATAL("Unexpected input shape {}", dims_text(emb));
  // The last use of emb, which is moved away here; anything else that needs the embedding has to
  // run earlier.
  TensorMut c = df_gru_.forward(context, std::move(emb));  // [B, T, H]
  TensorMut p = skip_conv_.forward(context, std::move(enc.c0));
  TensorMut pp = p.permute_copy(context, {0, 2, 3, 1});  // [B, T, Fd, 2 O]
  p.release();
  TensorMut d = df_output_.forward(context, std::move(c));  // [B, T, 2 O Fd]
  // Tanh bounds only the recurrent branch. The skip branch is added afterwards, so the final taps
  // can lie outside -1 to 1. The addition also fixes the layout of d: Fd groups of 2 O values, as
  // the reshape in step 10 expects.
  if (df_tanh_) d.tanh();
  d.add(pp);
  pp.release();

  // 10. [B, T = 1, Fd, 2 O] -> [B, Fd, O, 2] -> w [B, 2, Fd, O]
  QOR_CHECK(T == 1, "filter taps for {} frames", T);
  d.reshape(Dims{B, Fd, tap_channels_});
  // Splits the 2 O values into O pairs, so the two parts of a tap sit side by side: value 7 is
  // part 1 of tap 3.
  d.unflatten(2, 2);
  TensorMut w = d.permute_copy(context, {0, 3, 1, 2});
  d.release();

  // 11-13. Deep-filtered low bins, unfiltered high bins of the output frame: [1, 2, 1, F].
  const auto fd = static_cast<std::int64_t>(Fd);
  TensorMut low = morvex::ComplexSpectrogramFilter::forward(
      context, xs.view_mut({{0, MAX}, {0, MAX}, {0, fd}, {0, MAX}}), w.view_mut());
  TensorMut z;
  TensorMut hb;
  // Bins from Fd upwards skip the filter and are copied from the frame the output stands for,
  // which keeps them aligned in time with the filtered low bins. When F equals Fd there are none,
  // and hb stays empty.
  if (F > Fd) {
    hb = TensorMut::temporary_uninit(context, Dims{1, 2, F - Fd, 1});
    const auto of = static_cast<std::int64_t>(output_frame_);
    hb.copy_from_tensor(xs.view({{0, MAX}, {0, MAX}, {fd, MAX}, {of, of + 1}}));
    z = morvex::concat::concat_into_temporary(context, low, hb, 2);
  } else {
    z = TensorMut::temporary_uninit(context, Dims{1, 2, F, 1});
    z.copy_from_tensor(low);
  }
  TensorMut zp = z.permute_copy(context, {0, 1, 3, 2});

  // 14. Gains per bin: max(m, 1e-4) (NaN kept) times the inverse ERB matrix.
  m.set_ndim(2);  // [T, E]
  for (std::uint64_t i = 0; i < m.numel(); ++i) {
    float& g = m.data()[i];
    // The floor applies to bands, not bins. A bin weighting two bands by 0.5 each, with gains 0
    // and 0.2, gets 0.5 * 0.0001 + 0.5 * 0.2 = 0.10005.
    if (g < 1e-4f) g = 1e-4f;
  }
  TensorMut gains = TensorMut::temporary_uninit(context, T, F);
  morvex::matmul(m, *inverse_erb_matrix_, gains);

  // 15-16. Every bin times its gain, back to [1, 2, F, 1], unscaled.
  TensorMut q = TensorMut::heap_uninit(context, Dims{1, 2, 1, F});
  // Both planes use the same gain, so the real and imaginary parts of a bin keep their ratio. The
  // flat indices rely on there being one batch entry and one frame.
  for (std::uint64_t plane = 0; plane < 2; ++plane)
    for (std::uint64_t f = 0; f < F; ++f)
      q.data()[plane * F + f] = zp.data()[plane * F + f] * gains.data()[f];
  TensorMut out = q.permute_copy_into_output(context, {0, 1, 3, 2});
  // Undoes the scaling of step 1. With scale 1/960, an input of 96 becomes 0.1, a gain of 0.5
  // makes it 0.05, and the division gives 48. create has ensured that scale_ is not zero.
  for (std::uint64_t i = 0; i < out.numel(); ++i) out.data()[i] /= scale_;

  // 17. Temporaries go in reverse order of their allocation.
  q.release();
  gains.release();
  m.release();
  zp.release();
  z.release();
  hb.release();
  low.release();
  w.release();
  spectrum.release();
  xs.release();
  result.spectrum = std::move(out);
  return result;
}

}  // namespace dfn
