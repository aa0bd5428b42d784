/*
 * Exercises the voice-activity functions purely through the C interface, against a small generated
 * model. The Detector fixture builds a model, a detector and a context, and the tests then drive
 * initialise, process and the context calls on it. One table-driven suite covers the parameter
 * ranges; the remaining tests cover return codes, delay, reset, lifetimes, refused model kinds and
 * null arguments. A detector must be initialised before it will process, whereas parameters can be
 * read and set through the context at any time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "c_interface/c_test_support.hpp"
#include "c_interface/qor_sdk.h"

namespace c_interface {
namespace {

// Frees the handle through the C function, so every test that owns a detector also exercises its
// destroy call.
struct VadDeleter {
  void operator()(QorVadHandle* v) const { qor_vad_destroy(v); }
};
struct VadContextDeleter {
  void operator()(QorVadContextHandle* c) const { qor_vad_context_destroy(c); }
};
using VadPtr = std::unique_ptr<QorVadHandle, VadDeleter>;
using VadContextPtr = std::unique_ptr<QorVadContextHandle, VadContextDeleter>;

// Comparisons with NaN are false, so a range check that only looks for values below or above the
// limits would let it through; the NaN rows guard against that.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The writer's detector network at 16 kHz with hops of 160, with a default minimum speech
// duration of 1.5 s (above what a caller may set).
const testing_support::AlignedBuffer& detector_bytes() {
  // Built on first use and then shared, so the model is generated once however many tests ask for
  // it.
  static const testing_support::AlignedBuffer bytes = testing_support::make_model(
      "dfn_vad fft_size=320 hop_size=160 --metadata vad --meta "
      "stft_config={'sample_rate':16000,'fft_size':320,'hop_size':160} --meta "
      "settings={'sensitivity':0.5,'minimum_speech_duration':1.5,'speech_hold_duration':0.25}",
      "c_interface_detector_16k.qormodel");
  return bytes;
}

// Members are destroyed in reverse order, so the context normally goes before its detector; the
// lifetime test resets vad by hand to get the opposite order.
struct Detector {
  VadPtr vad;
  VadContextPtr context;

  Detector() {
    // The model handle is local to the constructor, so the tests run the detector after that
    // handle has gone out of scope.
    ModelPtr model = load_buffer(detector_bytes());
    QorVadHandle* v = nullptr;
    // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor, so
    // failures are only recorded here; a test that must not go on without a context checks it
    // itself.
    EXPECT_EQ(qor_vad_create(&v, model.get(), nullptr), QorErrorCode::Success);
    vad.reset(v);
    QorVadContextHandle* c = nullptr;
    if (v != nullptr) EXPECT_EQ(qor_vad_context_create(&c, v), QorErrorCode::Success);
    context.reset(c);
  }
  float get(std::uint32_t parameter) const {
    // No test expects -1 from a parameter, so an output left unwritten shows up as a wrong value.
    float v = -1.0f;
    EXPECT_EQ(qor_vad_context_get_parameter(context.get(), parameter, &v), QorErrorCode::Success);
    return v;
  }
};

TEST(VadFunctions, ParametersStartFromTheModel) {
  Detector d;
  ASSERT_NE(d.context, nullptr);
  EXPECT_EQ(d.get(QOR_VAD_PARAMETER_SPEECH_HOLD_DURATION), 0.25f);
  EXPECT_EQ(d.get(QOR_VAD_PARAMETER_SENSITIVITY), 0.5f);
  // 1.5 is above the 1.0 that the setter accepts, which shows that the model's own default is not
  // held to the caller's range.
  EXPECT_EQ(d.get(QOR_VAD_PARAMETER_MINIMUM_SPEECH_DURATION), 1.5f);
}

// One attempt to set a parameter. The number written and the number read back differ when an
// out-of-table number lands on another parameter, as with 5, which changes parameter 2.
struct ParameterRow {
  const char* name;
  std::uint32_t parameter;
  float value;
  QorErrorCode code;
  std::uint32_t read_back;  // the parameter whose value must now be `value`
};

class VadParameters : public ::testing::TestWithParam<ParameterRow> {};

// At 16 kHz with hops of 160 the longest hold is 300 hops, 3.0 s.
TEST_P(VadParameters, RangeTable) {
  const ParameterRow& row = GetParam();
  // The limits must be the same before and after initialise, so each row runs on a fresh detector
  // in both states.
  for (const bool initialised : {false, true}) {
    SCOPED_TRACE(initialised ? "after initialise" : "before initialise");
    Detector d;
    ASSERT_NE(d.context, nullptr);
    if (initialised) {
      ASSERT_EQ(qor_vad_initialize(d.vad.get(), 16000, 160, false), QorErrorCode::Success);
    }
    // A snapshot of all three parameters lets the loop below prove that a refused value changes
    // nothing and an accepted one changes a single entry.
    const float before[3] = {d.get(0), d.get(1), d.get(2)};
    EXPECT_EQ(qor_vad_context_set_parameter(d.context.get(), row.parameter, row.value), row.code);
    for (std::uint32_t p = 0; p < 3; ++p) {
      // For parameter_5_is_minimum, parameter 2 must read 0.5 while 0 and 1 keep 0.25 and 0.5. For
      // hold_above_maximum the code is not Success, so all three must match the snapshot.
      const bool changed = row.code == QorErrorCode::Success && p == row.read_back;
      EXPECT_EQ(d.get(p), changed ? row.value : before[p]) << "parameter " << p;
    }
  }
}

constexpr auto kOk = QorErrorCode::Success;
constexpr auto kRange = QorErrorCode::ParameterOutOfRange;

INSTANTIATE_TEST_SUITE_P(
    Table, VadParameters,
    ::testing::Values(ParameterRow{"hold_zero", 0, 0.0f, kOk, 0},
                      ParameterRow{"hold_at_maximum", 0, 3.0f, kOk, 0},
                      ParameterRow{"hold_above_maximum", 0, 3.01f, kRange, 0},
                      ParameterRow{"hold_negative", 0, -0.01f, kRange, 0},
                      ParameterRow{"hold_nan", 0, kNaN, kRange, 0},
                      ParameterRow{"sensitivity_one", 1, 1.0f, kOk, 1},
                      ParameterRow{"sensitivity_above_one", 1, 1.01f, kRange, 1},
                      ParameterRow{"sensitivity_nan", 1, kNaN, kRange, 1},
                      ParameterRow{"minimum_one", 2, 1.0f, kOk, 2},
                      ParameterRow{"minimum_above_one", 2, 1.01f, kRange, 2},
                      ParameterRow{"minimum_nan", 2, kNaN, kRange, 2},
                      ParameterRow{"parameter_5_is_minimum", 5, 0.5f, kOk, 2},
                      ParameterRow{"parameter_5_above_one", 5, 1.5f, kRange, 2},
                      ParameterRow{"infinity", 1, std::numeric_limits<float>::infinity(), kRange,
                                   1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VadFunctions, ParameterBeyondTheTableReadsTheMinimumSpeechDuration) {
  Detector d;
  ASSERT_EQ(qor_vad_context_set_parameter(d.context.get(), 2, 0.75f), kOk);
  EXPECT_EQ(d.get(7), 0.75f);
  EXPECT_EQ(d.get(std::numeric_limits<std::uint32_t>::max()), 0.75f);
}

TEST(VadFunctions, ProcessCodesAndTheCallersBuffer) {
  Detector d;
  // Longer than the largest count passed below, 321, so even the oversized call stays within the
  // buffer.
  const std::vector<float> audio(400, 0.25f);
  EXPECT_EQ(qor_vad_process(d.vad.get(), audio.data(), 160), QorErrorCode::NotInitialized);
  // The refused sample rate must leave the detector uninitialised, which the next process call
  // confirms.
  EXPECT_EQ(qor_vad_initialize(d.vad.get(), 192001, 160, false),
            QorErrorCode::AudioConfigUnsupported);
  EXPECT_EQ(qor_vad_process(d.vad.get(), audio.data(), 160), QorErrorCode::NotInitialized);
  ASSERT_EQ(qor_vad_initialize(d.vad.get(), 16000, 320, false), kOk);
  EXPECT_EQ(qor_vad_process(d.vad.get(), audio.data(), 320), kOk);
  float p = -1.0f;
  ASSERT_EQ(qor_vad_context_get_raw_vad_probability(d.context.get(), &p), kOk);
  EXPECT_GT(p, 0.0f);
  EXPECT_LT(p, 1.0f);
  // With fixed blocks a call must bring exactly the 320 frames announced; one more or one less is
  // refused.
  EXPECT_EQ(qor_vad_process(d.vad.get(), audio.data(), 321), QorErrorCode::AudioConfigMismatch);
  EXPECT_EQ(qor_vad_process(d.vad.get(), audio.data(), 319), QorErrorCode::AudioConfigMismatch);
  // Initialising again with variable frames turns 320 into an upper size, so a single frame is
  // accepted.
  ASSERT_EQ(qor_vad_initialize(d.vad.get(), 16000, 320, true), kOk);
  EXPECT_EQ(qor_vad_process(d.vad.get(), audio.data(), 1), kOk);
  // Neither accepted nor refused calls may write to the caller's samples.
  EXPECT_EQ(audio, std::vector<float>(400, 0.25f));

  std::size_t delay = 0;
  ASSERT_EQ(qor_vad_context_get_prediction_delay(d.context.get(), &delay), kOk);
  // Variable blocks: latency 159; model delay (320 - 160) + 160 x 1 lookahead frame.
  EXPECT_EQ(delay, 159u + 160u + 160u);
  // Ending a session twice is allowed, and the detector still processes afterwards without a new
  // initialise.
  EXPECT_EQ(qor_vad_terminate_session(d.vad.get()), kOk);
  EXPECT_EQ(qor_vad_terminate_session(d.vad.get()), kOk);
  EXPECT_EQ(qor_vad_process(d.vad.get(), audio.data(), 320), kOk);
}

TEST(VadFunctions, ResetClearsAtOnceAndTheContextOutlivesTheDetector) {
  Detector d;
  ASSERT_EQ(qor_vad_initialize(d.vad.get(), 16000, 160, false), kOk);
  // Every probability above 0 is speech, from the first hop on.
  ASSERT_EQ(qor_vad_context_set_parameter(d.context.get(), QOR_VAD_PARAMETER_SENSITIVITY, 0.0f),
            kOk);
  // Number 5 reaches the minimum speech duration; at 0 speech need not last before it is reported.
  ASSERT_EQ(qor_vad_context_set_parameter(d.context.get(), 5, 0.0f), kOk);
  std::vector<float> audio(160);
  // A sine of 0.3 radians per sample, about 764 Hz at 16 kHz.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.5f * std::sin(0.3f * float(i));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(qor_vad_process(d.vad.get(), audio.data(), 160), kOk);
  bool speech = false;
  float p = 0.0f;
  ASSERT_EQ(qor_vad_context_is_speech_detected(d.context.get(), &speech), kOk);
  ASSERT_EQ(qor_vad_context_get_raw_vad_probability(d.context.get(), &p), kOk);
  // Without detected speech and a positive probability first, the checks after the reset would
  // pass without proving anything.
  ASSERT_TRUE(speech);
  ASSERT_GT(p, 0.0f);

  // No block is processed between the reset and the reads, so the cleared values cannot come from
  // a later hop.
  ASSERT_EQ(qor_vad_context_reset(d.context.get()), kOk);
  ASSERT_EQ(qor_vad_context_is_speech_detected(d.context.get(), &speech), kOk);
  ASSERT_EQ(qor_vad_context_get_raw_vad_probability(d.context.get(), &p), kOk);
  EXPECT_FALSE(speech);
  EXPECT_EQ(p, 0.0f);

  // From here only the context is alive. The sensitivity still reads 0, so the parameters survive
  // both the reset and the end of the detector.
  d.vad.reset();
  EXPECT_EQ(d.get(QOR_VAD_PARAMETER_SENSITIVITY), 0.0f);
  EXPECT_EQ(qor_vad_context_set_parameter(d.context.get(), 0, 1.0f), kOk);
  EXPECT_EQ(qor_vad_context_reset(d.context.get()), kOk);
}

TEST(VadFunctions, OtherModelKindsAreRefused) {
  for (const char* description : {"bypass", "dfn seed=3"}) {
    SCOPED_TRACE(description);
    const auto bytes = testing_support::make_model(description, "c_interface_vad_kind.qormodel");
    ModelPtr model = load_buffer(bytes);
    // A made-up non-null address that is only compared, never dereferenced; finding it unchanged
    // proves that a refused create does not write its output.
    QorVadHandle* const sentinel = reinterpret_cast<QorVadHandle*>(std::uintptr_t{64});
    QorVadHandle* out = sentinel;
    EXPECT_EQ(qor_vad_create(&out, model.get(), nullptr), QorErrorCode::ModelTypeUnsupported);
    EXPECT_EQ(out, sentinel);
  }
}

TEST(VadFunctions, NullPointersAnswerOne) {
  Detector d;
  ModelPtr model = load_buffer(detector_bytes());
  const float sample = 0.0f;
  // These outputs start from recognisable values, and the checks at the end confirm that no
  // failing call overwrote them.
  bool speech = true;
  float value = -1.0f;
  std::size_t delay = 7;
  QorVadHandle* v = nullptr;
  QorVadContextHandle* c = nullptr;
  const auto null = QorErrorCode::NullPointer;
  EXPECT_EQ(qor_vad_create(nullptr, model.get(), nullptr), null);
  EXPECT_EQ(qor_vad_create(&v, nullptr, nullptr), null);
  EXPECT_EQ(qor_vad_initialize(nullptr, 16000, 160, false), null);
  EXPECT_EQ(qor_vad_process(nullptr, &sample, 1), null);
  EXPECT_EQ(qor_vad_process(d.vad.get(), nullptr, 1), null);
  EXPECT_EQ(qor_vad_terminate_session(nullptr), null);
  EXPECT_EQ(qor_vad_context_create(nullptr, d.vad.get()), null);
  EXPECT_EQ(qor_vad_context_create(&c, nullptr), null);
  EXPECT_EQ(qor_vad_context_is_speech_detected(nullptr, &speech), null);
  EXPECT_EQ(qor_vad_context_is_speech_detected(d.context.get(), nullptr), null);
  EXPECT_EQ(qor_vad_context_get_raw_vad_probability(nullptr, &value), null);
  EXPECT_EQ(qor_vad_context_get_raw_vad_probability(d.context.get(), nullptr), null);
  EXPECT_EQ(qor_vad_context_get_prediction_delay(nullptr, &delay), null);
  EXPECT_EQ(qor_vad_context_get_prediction_delay(d.context.get(), nullptr), null);
  EXPECT_EQ(qor_vad_context_get_parameter(nullptr, 0, &value), null);
  EXPECT_EQ(qor_vad_context_get_parameter(d.context.get(), 0, nullptr), null);
  EXPECT_EQ(qor_vad_context_set_parameter(nullptr, 0, 0.0f), null);
  EXPECT_EQ(qor_vad_context_reset(nullptr), null);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_TRUE(speech);
  EXPECT_EQ(value, -1.0f);
  EXPECT_EQ(delay, 7u);
  // Destroying null must simply return; there is no code to check, so the test only needs to get
  // past both calls.
  qor_vad_destroy(nullptr);
  qor_vad_context_destroy(nullptr);
}

}  // namespace
}  // namespace c_interface
