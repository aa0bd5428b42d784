// Models whose records disagree are refused with an error when the network is built;
// each row is a consistent writer model with one thing edited.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvex/custom_layers/dfn/deep_filter_net.hpp"
#include "morvex/custom_layers/dfn/encoder.hpp"
#include "morvex/custom_layers/dfn_vad/vad_decoder.hpp"
#include "qormodel/model.hpp"
#include "testing/support/support.hpp"

namespace {

// One edited model and the error it must give. The name picks the edit, names the model file and
// becomes the test's name, so it must be unique and use only letters, digits and underscores.
struct Refusal {
  const char* name;     // a case of testing/reference/dfn_bad_models.py
  const char* message;  // the refusal, or a part of it
  // True compares the whole message; false looks for message anywhere in it, for errors that carry
  // further context.
  bool exact;
};

// Builds the detector network the way its runner does: encoder, then VAD head.
qor_common::Result<void> build_detector(const qormodel::ModelNetwork::DfnVad& r) {
  // The parts are built in a fixed order and the first error is returned, so a model with two
  // faults would report the encoder's before the head's. An edit must therefore leave the earlier
  // parts valid to reach its own message.
  const auto& c = r.config;
  dfn::EncoderConfig ec;
  ec.erb_bands = c.erb_bands;
  ec.df_bins = c.df_bins;
  ec.conv_channels = c.conv_channels;
  ec.input_kernel = c.input_kernel;
  ec.conv_kernel = c.conv_kernel;
  ec.linear_groups = c.linear_groups;
  ec.hidden_size = c.hidden_size;
  ec.gru_layers = c.encoder_gru_layers;
  ec.conv_lookahead = c.conv_lookahead;
  ec.separable = c.separable;
  auto enc = dfn::Encoder::create(ec, r.params.encoder);
  if (!enc.ok()) return qor_common::unexpected(enc.error());
  dfn::VadDecoderConfig vc;
  vc.kernel = c.vad.kernel;
  // The head's embedding_linear takes the encoder's hidden_size as its input width, so both get
  // the same value from the record.
  vc.linear_features = c.hidden_size;
  vc.channels = c.vad.channels;
  vc.extra_blocks = c.vad.extra_blocks;
  vc.lookahead = c.vad.lookahead;
  auto vad = dfn::VadDecoder::create(vc, r.params.vad_decoder);
  if (!vad.ok()) return qor_common::unexpected(vad.error());
  // ErbFeatures::create gets only the matrix and cannot know how many bands the configuration
  // wants, hence the separate comparison after it.
  auto erb = dfn::ErbFeatures::create(r.params.erb_matrix, true);
  if (!erb.ok()) return qor_common::unexpected(erb.error());
  if (erb.value().bands() != c.erb_bands) return qor_common::fail("erb_matrix: {} bands", erb.value().bands());
  return {};
}

class DeepFilterNetRefusal : public ::testing::TestWithParam<Refusal> {};

// Each case goes the whole way: a script writes the edited model to disk, the file is decoded, and
// the network is built from the records. The build has to return an error; a fatal check would end
// the test program instead.
TEST_P(DeepFilterNetRefusal, IsAnErrorNotAStop) {
  const Refusal& c = GetParam();
  const std::string path = testing_support::fresh_dir("dfn_refusal") + "/" + c.name + ".qormodel";
  // The script gets the target path and the case name, and a name it fails on stops the test here.
  ASSERT_EQ(testing_support::run_python("testing/reference/dfn_bad_models.py", {path, c.name}), 0);
  auto bytes = testing_support::read_file_aligned(path);
  auto model = qormodel::Model::from_slice(bytes.data(), bytes.size());
  // Decoding must succeed, or the test would be showing a refusal by the decoder and not by the
  // network.
  ASSERT_TRUE(model.ok()) << "the edited model still decodes";
  std::string message;
  // A null pointer means the model is not of this kind, and the detector branch is taken. The null
  // check there stops a model that is neither.
  if (const auto* r = model.value().network().dfn()) {
    auto net = dfn::DeepFilterNet::create(r->config, r->params);
    ASSERT_FALSE(net.ok());
    message = net.error().message;
  } else {
    const auto* d = model.value().network().dfn_vad();
    ASSERT_NE(d, nullptr);
    auto built = build_detector(*d);
    ASSERT_FALSE(built.ok());
    message = built.error().message;
  }
  if (c.exact)
    EXPECT_EQ(message, c.message);
  else
    EXPECT_THAT(message, ::testing::HasSubstr(c.message));
}

// Shared by the upsampler and block rows. The message does not say which layer was at fault, so
// both edits expect the same text.
constexpr const char* kNorm = "Conv2dNormAct is configured with a norm layer but no weights were provided";
constexpr const char* kSeparable =
    "Conv2dNormAct is configured with a separable layer but no weights were provided";

// The first rows remove a record or choose an unsupported option; the later ones make sizes
// disagree. Several sit right on a limit: a filter_lookahead of 3 with a filter_order of 3 is
// refused because it must be strictly below, and 9 groups is one over the maximum of 8. The band
// mismatch appears twice since the two networks word it differently: DeepFilterNet also gives the
// configured count, build_detector only the matrix's. The closing lambda names each test after its
// row.
INSTANTIATE_TEST_SUITE_P(
    Records, DeepFilterNetRefusal,
    ::testing::Values(
        Refusal{"transposed_upsampling",
                "not implemented: Transposed upsampling convolution not supported yet", true},
        Refusal{"vad_without_decoder", "Expected VAD decoder params", true},
        Refusal{"film_without_params", "Expected conditioner params", true},
        Refusal{"upsampler_without_norm", kNorm, true},
        Refusal{"upsampler_without_pointwise", kSeparable, true},
        Refusal{"block_without_norm", kNorm, true},
        Refusal{"block_without_pointwise", kSeparable, true},
        Refusal{"group_missing", "Params should exist", true},
        Refusal{"gru_layer_missing", "GruParams missing layer parameters", true},
        Refusal{"gru_input_bias_missing",
                "GRU layer was configured with bias but no input-hidden bias was provided", true},
        Refusal{"gru_hidden_bias_missing",
                "GRU layer was configured with bias but no hidden-hidden bias was provided", true},
        Refusal{"squeezed_output_missing",
                "SqueezedGru is configured with an output layer but no weights were provided", true},
        Refusal{"vad_block_missing", "Params should exist", true},
        Refusal{"df_activation_relu", "Unsupported activation ReLU in DfDecoder", true},
        Refusal{"erb_activation_leaky", "LeakyReLU activation is not supported in Conv2dNormAct", true},
        Refusal{"detector_vad_block_missing", "Params should exist", true},
        // Sizes that disagree with each other or with the tensors.
        Refusal{"erb_matrix_bands", "erb_matrix: 7 bands, the configuration has 8", true},
        Refusal{"detector_erb_matrix_bands", "erb_matrix: 7 bands", false},
        Refusal{"inverse_erb_matrix_bins", "inverse_erb_matrix: tensor of shape [8, 16], expected [8, 17]", true},
        Refusal{"df_bins_above_bins", "df_bins 20 exceed the 17 bins", false},
        Refusal{"groups_zero", "0 groups, expected 1 to 8", false},
        Refusal{"groups_above_eight", "9 groups, expected 1 to 8", false},
        Refusal{"groups_not_dividing", "is not a multiple of 3 groups", false},
        Refusal{"lookahead_not_below_order", "filter_lookahead 3 is not below filter_order 3", true},
        Refusal{"conv_lookahead_above_filter_lookahead", "conv_lookahead 2 exceeds filter_lookahead 1", false},
        Refusal{"input_kernel_longer_than_window", "input kernel of 4 frames is longer than the 3 window frames", false},
        Refusal{"conv_weight_shape", "erb_stage_2:", false},
        Refusal{"conv_bias_size", "deep_conv:", false},
        Refusal{"norm_size", "skip_1:", false},
        Refusal{"linear_weight_shape", "df_decoder.output_linear: GroupedLinear group 0:", false},
        Refusal{"gru_weight_shape", "embedding_gru:", false},
        Refusal{"erb_bands_not_multiple_of_4", "the ERB path gives", false},
        Refusal{"film_feature_size", "film: feature size 8 differs from the embedding width 16", true},
        Refusal{"film_weight_shape", "film.output_linear:", false},
        Refusal{"vad_time_kernel", "vad_decoder: VadDecoder input_conv:", false},
        Refusal{"gru_layers_zero", "df_decoder.gru:", false},
        Refusal{"gru_layers_above_four", "erb_decoder.gru:", false},
        Refusal{"kernel_zero", "must all be at least 1", false},
        Refusal{"fft_size_zero", "fft_size 0 and hop_size 16 must be at least 1", false},
        Refusal{"channels_zero", "must all be at least 1", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
