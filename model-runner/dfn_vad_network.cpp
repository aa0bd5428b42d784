/*
 * Computes one VAD probability from a window of spectrum frames. create builds the encoder, the
 * VAD decoder and the ERB features from the record, then checks that their sizes fit together and
 * works out which frames of the window the encoder reads. forward relies on those checks: it
 * copies and scales that slice, derives the ERB features and the low-band spectrum from it, and
 * passes both through the encoder and its embedding on to the decoder.
 */
#include "model-runner/dfn_vad_network.hpp"

#include "model-runner/rolling_window.hpp"
#include "morvex/custom_layers/dfn/deep_filter_net.hpp"

namespace model_runner {

using morvex::TensorMut;
using morvex::view::MAX;

qor_common::Result<DfnVadNetwork> DfnVadNetwork::create(
    const qormodel::ModelNetwork::DfnVad& record) {
  const qormodel::DfnVadNetworkConfig& c = record.config;
  QOR_TRY(qormodel::check_finite_tensors(record.params, "DfnVadNetwork"));
  auto scale = dfn::input_scale(c.fft_size, c.hop_size);
  if (!scale.ok()) return qor_common::unexpected(dfn::in_block("DfnVadNetwork", scale.error()));
  const dfn::EncoderConfig encoder_config{
      c.erb_bands,     c.df_bins,     c.conv_channels,      c.input_kernel,   c.conv_kernel,
      c.linear_groups, c.hidden_size, c.encoder_gru_layers, c.conv_lookahead, c.separable};
  auto encoder = dfn::Encoder::create(encoder_config, record.params.encoder);
  if (!encoder.ok()) return qor_common::unexpected(dfn::in_block("encoder", encoder.error()));
  const dfn::VadDecoderConfig vad_config{c.vad.kernel,   c.hidden_size,      1,
                                         c.vad.channels, c.vad.extra_blocks, c.vad.lookahead};
  auto vad = dfn::VadDecoder::create(vad_config, record.params.vad_decoder);
  if (!vad.ok()) return qor_common::unexpected(dfn::in_block("vad_decoder", vad.error()));
  auto erb = dfn::ErbFeatures::create(record.params.erb_matrix, true);
  if (!erb.ok()) return qor_common::unexpected(dfn::in_block("erb_matrix", erb.error()));

  // The values are unsigned, so the condition below tests la > w before it computes w - la + k; in
  // the other order the subtraction could wrap and let a bad slice through.
  const std::uint64_t w = c.filter_order, la = c.filter_lookahead, k = c.conv_lookahead;
  const std::uint64_t kt = c.input_kernel[0];
  // slice_end = W - La + K must lie in [Kt, W]: La <= W, K <= La, Kt <= W - La + K.
  if (la > w || k > la || kt == 0 || kt > w - la + k) {
    return qor_common::fail(
        "DfnVadNetwork: filter_order {}, filter_lookahead {}, conv_lookahead {} and an input "
        "kernel of {} frames place the encoder's frames outside a window of {} frames",
        w, la, k, kt, w);
  }
  // The ERB features go straight into the encoder, so their widths must agree.
  if (erb.value().bands() != c.erb_bands) {
    return qor_common::fail("DfnVadNetwork: the ERB matrix has {} bands, the encoder takes {}",
                            erb.value().bands(), c.erb_bands);
  }
  // forward cuts the first df_bins columns out of each frame, which must exist.
  if (c.df_bins > erb.value().bins()) {
    return qor_common::fail("DfnVadNetwork: {} low-band bins of {} bins", c.df_bins,
                            erb.value().bins());
  }
  // The encoder's input blocks span the Kt frames of the slice: one embedding frame.
  auto probabilities = vad.value().output_frames(1, c.hidden_size);
  if (!probabilities.ok()) {
    return qor_common::unexpected(dfn::in_block("vad_decoder", probabilities.error()));
  }
  // forward returns the first probability, so a decoder that yields none for a single frame is
  // refused here and not found out during a call.
  if (probabilities.value() == 0) {
    return qor_common::fail("DfnVadNetwork: the VAD head gives no probability for one frame");
  }

  DfnVadNetwork net(std::move(encoder.value()), std::move(vad.value()), erb.value());
  net.df_bins_ = c.df_bins;
  // With w = 5, la = 2, k = 1 and kt = 3 the slice ends at 4 and starts at 1, so the encoder reads
  // frames 1, 2 and 3 and the newest, frame 4, is left out.
  net.slice_end_ = w - la + k;
  net.slice_start_ = net.slice_end_ - kt;
  net.spectrum_scale_ = scale.value();
  net.frames_ = w;
  return net;
}

float DfnVadNetwork::forward(morvex::ArenaContext& context, const float* window) {
  const std::uint64_t bins = this->bins();
  const std::uint64_t frames = slice_end_ - slice_start_;
  TensorMut whole = window_view(const_cast<float*>(window), bins, frames_);

  // The slice of the window the encoder reads, scaled (the window keeps the caller's
  // values): [1, 2, bins, Kt].
  TensorMut xs = TensorMut::temporary_uninit(context, {1, 2, bins, frames});
  xs.copy_from_tensor(whole.view(
      {{0, MAX},
       {0, MAX},
       {0, MAX},
       {static_cast<std::int64_t>(slice_start_), static_cast<std::int64_t>(slice_end_)}}));
  // Only the copy is scaled. Scaling the window itself would multiply its frames again on each
  // call.
  for (std::uint64_t i = 0; i < xs.len(); ++i) xs.data()[i] *= spectrum_scale_;

  // Taken from the scaled slice before its axes are swapped; a view is passed because `xs` is
  // needed again on the next line.
  TensorMut erb = erb_features_.forward(context, xs.view_mut());  // [1, 1, Kt, E]
  TensorMut xp = xs.permute_copy(context, {0, 1, 3, 2});          // [1, 2, Kt, bins]
  // The encoder takes time before frequency, so the low band is cut from the permuted copy, where
  // bins are the last axis.
  TensorMut spectrum = TensorMut::temporary_uninit(context, {1, 2, frames, df_bins_});
  spectrum.copy_from_tensor(
      xp.view({{0, MAX}, {0, MAX}, {0, MAX}, {0, static_cast<std::int64_t>(df_bins_)}}));

  dfn::EncoderOutput out = encoder_.forward(context, erb, spectrum);
  // The embedding gets a tensor of its own, which can take the extra channel axis and be moved
  // into the decoder.
  TensorMut e = TensorMut::temporary_uninit(context, morvex::Dims(out.emb.dims()));
  e.copy_from_tensor(out.emb);
  e.unsqueeze(1);                                             // [B, 1, T, H]
  TensorMut v = vad_decoder_.forward(context, std::move(e));  // [B, T']
  QOR_CHECK(v.numel() >= 1 && v.len() >= 1, "an empty VAD output");
  return v.data()[0];
}

}  // namespace model_runner
