// Models that are consistent in every size but would compute NaN or garbage once built:
// non-finite weights, batch-norm statistics that cannot normalise, an input scale that
// underflows, STFT sizes no transform can take. The runner refuses each with an error that
// names the tensor or the field. Each row is a writer model with one thing edited.

#include <gtest/gtest.h>

#include <string>

#include "model-runner/analyzer_runner.hpp"
#include "model-runner/enhancement_runner.hpp"
#include "model-runner/enrollment_runner.hpp"
#include "model-runner/runner_test_support.hpp"
#include "model-runner/vad_runner.hpp"

namespace model_runner {
namespace {

// The name selects the edit in the Python script and also serves as directory, file and test name,
// so it must be unique and made of letters, digits and underscores.
struct GarbageCase {
  std::string name;     // a case of testing/reference/dfn_bad_models.py
  std::string message;  // part of the refusal
};

class GarbageRefusal : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(GarbageRefusal, IsAnErrorNamingTheTensorOrField) {
  const GarbageCase& c = GetParam();
  // A fresh directory for each case keeps a model written by another case or an earlier run from
  // being read by mistake.
  const std::string path =
      testing_support::fresh_dir("runner_garbage_" + c.name) + "/" + c.name + ".qormodel";
  // The script writes the edited model to `path`; a non-zero exit stops the test before a missing
  // or partial file is read.
  ASSERT_EQ(testing_support::run_python("testing/reference/dfn_bad_models.py", {path, c.name}), 0);
  auto m = decode_model(testing_support::read_file_aligned(path));
  // Decoding has to succeed: these models are well formed, and the refusal under test must come
  // from the runner's create.
  ASSERT_NE(m, nullptr);
  std::string message;
  // Picks the runner that fits the model, since another one could refuse it for its kind and hide
  // the error being tested. The network decides for the detector and the speaker encoder, the
  // metadata for the analysis models. Each create returns a different result type, so each branch
  // copies out its message for the shared check at the end.
  if (m->model.network().kind() == qormodel::ModelNetwork::Kind::DfnVad) {
    auto made = VadRunner::create(m->model);
    ASSERT_FALSE(made.ok());
    message = made.error().message;
  } else if (m->model.metadata().kind() == qormodel::ModelMetadata::Kind::Analysis) {
    auto made = AnalyzerRunner::create(m->model);
    ASSERT_FALSE(made.ok());
    message = made.error().message;
  } else if (m->model.network().kind() == qormodel::ModelNetwork::Kind::TitaNet) {
    auto made = EnrollmentRunner::create(m->model);
    ASSERT_FALSE(made.ok());
    message = made.error().message;
  } else {
    // Takes what is left, including the DeepFilterNet and FastEnhancer models and the bypass row,
    // whose metadata is still checked.
    auto made = EnhancementRunner::create(m->model);
    ASSERT_FALSE(made.ok());
    message = made.error().message;
  }
  EXPECT_NE(message.find(c.message), std::string::npos) << message;
}

// Most rows expect the path of the tensor or the name of the field along with the bad value, so a
// refusal for another reason does not pass. The absurd sizes probe the 64-bit edges:
// 18446744073709551615 is 2^64 - 1, the largest unsigned value, and 9223372036854775808 is 2^63,
// one more than a signed integer can hold. The detector's 1048576 is an ordinary power of two,
// 2^20, and fails only because it exceeds the limit of 65536.
INSTANTIATE_TEST_SUITE_P(
    Models, GarbageRefusal,
    ::testing::Values(
        GarbageCase{"weight_nan",
                    "DeepFilterNet: tensor encoder.erb_stage_2.conv.weight holds nan at element 5"},
        GarbageCase{"bias_infinite", "tensor erb_decoder.deep_conv.conv.bias holds -inf"},
        GarbageCase{"gru_weight_nan", "tensor df_decoder.gru.gru.layers[0].weight_hh holds nan"},
        GarbageCase{"norm_variance_negative",
                    "erb_decoder.skip_1: BatchNorm2d: running_var[1] is -0.5"},
        GarbageCase{"norm_variance_infinite",
                    "tensor erb_decoder.skip_1.norm.running_var holds inf"},
        GarbageCase{"scale_underflows",
                    "fft_size 18446744073709551615 and hop_size 16 give the input scale 0"},
        GarbageCase{"hop_size_zero", "fft_size 32 and hop_size 0 must be at least 1"},
        GarbageCase{"metadata_hop_size_zero",
                    "EnhancementRunner: metadata STFT: hop_size 0 is outside [1, fft_size 32]"},
        GarbageCase{"bypass_metadata_fft_size_absurd",
                    "metadata STFT: fft_size 9223372036854775808 is outside [1, 65536]"},
        GarbageCase{"detector_fft_size_zero",
                    "DfnVadNetwork: fft_size 0 and hop_size 16 must be at least 1"},
        GarbageCase{"detector_hop_size_zero",
                    "DfnVadNetwork: fft_size 32 and hop_size 0 must be at least 1"},
        GarbageCase{"fast_enhancer_weight_nan",
                    "FastEnhancer: tensor encoder.input_conv.conv.weight holds nan"},
        GarbageCase{"speaker_encoder_filterbank_infinite",
                    "TitaNet: tensor mel_filterbank holds inf"},
        GarbageCase{"unet_projection_nan",
                    "ObservabilityUnet: tensor projection.weight holds nan"},
        GarbageCase{"crnn_head_bias_infinite",
                    "AudioInsightCrnn: tensor head_1_params.output.bias holds inf"},
        GarbageCase{"detector_weight_nan",
                    "DfnVadNetwork: tensor vad_decoder.input_conv.conv.weight holds nan"},
        GarbageCase{"detector_norm_variance_negative", "running_var[0] is -1"},
        GarbageCase{"detector_metadata_fft_size_absurd",
                    "VadRunner: metadata STFT: fft_size 1048576 is outside [1, 65536]"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace model_runner
