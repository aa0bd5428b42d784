// The processor and processor context functions over writer models.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "c_interface/c_test_support.hpp"
#include "c_interface/processor_handle.hpp"
#include "c_interface/qor_sdk.h"
#include "testing/support/scoped_env.hpp"

namespace c_interface {
namespace {

// Drives the C processor and context functions against small models produced by a writer command
// line and loaded from memory. The tests follow the order a caller would use: create a processor
// from a model, initialise it, process blocks, and read or change its settings through context
// handles. They check the returned codes together with what each call leaves behind, such as an
// untouched out pointer, zeroed audio or an unchanged parameter. The last test destroys the
// handles in an unusual order to show which objects keep others alive.
struct CreateCase {
  std::string name;
  std::string description;  // writer command line
  QorErrorCode code;
};

// Holds no state: it only ties the parameter type to the suite, and each case loads its own model.
class ProcessorCreate : public ::testing::TestWithParam<CreateCase> {};

// Enhancement and bypass models make processors; every other kind, and a model whose
// network or transform settings cannot run, is refused with 105 and nothing is made.
TEST_P(ProcessorCreate, AcceptsEnhancementAndBypassModelsOnly) {
  const CreateCase& c = GetParam();
  WriterFile f = writer_file(c.description, "create_" + c.name + ".qormodel");
  ModelPtr model = load_buffer(f.bytes);
  ASSERT_NE(model, nullptr);
  // A non-null marker that is never dereferenced. Starting from null could not tell an untouched
  // out pointer from one that a failed call had overwritten with null.
  QorProcessorHandle* const sentinel = reinterpret_cast<QorProcessorHandle*>(std::uintptr_t{64});
  QorProcessorHandle* out = sentinel;
  EXPECT_EQ(qor_processor_create(&out, model.get(), nullptr), c.code);
  if (c.code == QorErrorCode::Success) {
    EXPECT_NE(out, sentinel);
    // Only the success branch may destroy out; in the other branch it still holds the marker,
    // which is no real handle.
    qor_processor_destroy(out);
  } else {
    EXPECT_EQ(out, sentinel);
  }
}

// Each name becomes part of both the test name and the model's file name, so it must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ProcessorCreate,
    ::testing::Values(
        CreateCase{"bypass", "bypass", QorErrorCode::Success},
        CreateCase{"dfn", "dfn fft_size=960 hop_size=480", QorErrorCode::Success},
        CreateCase{"detector", "dfn_vad", QorErrorCode::ModelTypeUnsupported},
        CreateCase{"target_speaker", "dfn film=True", QorErrorCode::ModelTypeUnsupported},
        CreateCase{"analysis", "observability_unet", QorErrorCode::ModelTypeUnsupported},
        CreateCase{"enrollment", "titanet channels=16", QorErrorCode::ModelTypeUnsupported},
        // Enhancement metadata over a detector network: the runtime model refuses it.
        CreateCase{"unpaired_network", "dfn_vad --metadata enhancement",
                   QorErrorCode::ModelTypeUnsupported},
        // A hop of 0: no transform can take it.
        CreateCase{"zero_hop",
                   "bypass --metadata enhancement --meta "
                   "stft_config={'sample_rate':48000,'fft_size':960,'hop_size':0}",
                   QorErrorCode::ModelTypeUnsupported}),
    [](const auto& info) { return info.param.name; });

// The metrics options: the record overrides the environment, field by field.
TEST(ProcessorCreate, MetricsRecordOverridesTheEnvironment) {
  // Metrics are switched on in the environment, so a row without a record must come out enabled
  // and a record with enable 0 must visibly win over it.
  testing_support::ScopedEnv enable("QOR_SDK_OTEL_ENABLE", "1");
  WriterFile f = writer_file("bypass", "otel.qormodel");
  ModelPtr model = load_buffer(f.bytes);
  ASSERT_NE(model, nullptr);
  struct Row {
    const char* name;
    const QorOtelConfig* record;
    bool enabled;
    std::uint64_t seconds;
    std::uint32_t nanoseconds;
    std::optional<std::string> session_id;
  };
  // 1500 ms is expected back as 1 whole second plus 500 ms, which is 500'000'000 ns.
  const QorOtelConfig off{0, nullptr, 1500};
  const QorOtelConfig on{1, "call-7", 0};
  const std::vector<Row> rows = {
      {"no record: the environment", nullptr, true, 60, 0, std::nullopt},
      {"enable 0 wins, 1500 ms", &off, false, 1, 500'000'000, std::nullopt},
      {"session id, 0 keeps 60 s", &on, true, 60, 0, "call-7"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QorProcessorHandle* p = nullptr;
    ASSERT_EQ(qor_processor_create(&p, model.get(), row.record), QorErrorCode::Success);
    // Takes ownership at once, so the processor is destroyed at the end of each row, before the
    // next one is created.
    ProcessorPtr holder(p);
    const auto& config = p->processor.session().config();
    EXPECT_EQ(config.enabled, row.enabled);
    EXPECT_EQ(config.export_interval.seconds, row.seconds);
    EXPECT_EQ(config.export_interval.nanoseconds, row.nanoseconds);
    EXPECT_EQ(config.session_id, row.session_id);
    // A publisher exists exactly when metrics are on, so its presence is compared with the same
    // flag.
    EXPECT_EQ(p->processor.session().publisher() != nullptr, row.enabled);
    EXPECT_EQ(qor_processor_terminate_session(p), QorErrorCode::Success);
    // The repeated call must succeed too, including in the disabled row, where the session has no
    // publisher.
    EXPECT_EQ(qor_processor_terminate_session(p), QorErrorCode::Success);
  }
}

// A rate outside 8000 ..= 192000 Hz: 4, and process answers 3 until an initialise
// succeeds.
TEST(ProcessorInitialize, RatesOutsideTheRangeLeaveItUninitialised) {
  WriterFile f = writer_file("bypass", "init.qormodel");
  ModelPtr model = load_buffer(f.bytes);
  ProcessorPtr p = make_processor(model.get());
  ASSERT_NE(p, nullptr);
  std::vector<float> audio(480, 0.5f);
  EXPECT_EQ(qor_processor_process(p.get(), audio.data(), audio.size()),
            QorErrorCode::NotInitialized);
  // These rates lie one step outside each end of the accepted range.
  for (const std::uint32_t rate : {7999u, 192001u}) {
    // Each round starts from a working configuration. The NotInitialized answer below therefore
    // shows that a failed initialise withdraws the earlier one instead of keeping it.
    ASSERT_EQ(qor_processor_initialize(p.get(), 48000, 480, false), QorErrorCode::Success);
    EXPECT_EQ(qor_processor_initialize(p.get(), rate, 480, false),
              QorErrorCode::AudioConfigUnsupported);
    EXPECT_EQ(qor_processor_process(p.get(), audio.data(), audio.size()),
              QorErrorCode::NotInitialized);
    // Being uninitialised leaves the samples alone, unlike a wrong length, which zeroes them as
    // the end of this test shows.
    EXPECT_EQ(audio[0], 0.5f);
  }
  // The lowest accepted rate, after two failed rounds, shows that the processor recovers with one
  // good initialise.
  ASSERT_EQ(qor_processor_initialize(p.get(), 8000, 80, false), QorErrorCode::Success);
  EXPECT_EQ(qor_processor_process(p.get(), audio.data(), 80), QorErrorCode::Success);
  EXPECT_EQ(qor_processor_process(p.get(), audio.data(), 81), QorErrorCode::AudioConfigMismatch);
  // The accepted call covered samples 0 to 79, so sample 80 still held 0.5. Reading 0.0 now shows
  // that the refused call cleared the whole 81-sample block it was given.
  EXPECT_EQ(audio[80], 0.0f);
}

// --- contexts ----------------------------------------------------------------------------

struct SetRow {
  const char* name;
  std::uint32_t parameter;
  float value;
  QorErrorCode code;
  float level_after;   // get_parameter(1)
  float bypass_after;  // get_parameter(0)
};

// From a context with level 0.25 (the model's default) and bypass off, each row's call
// and what the two parameters read afterwards.
TEST(ProcessorContext, SetAndGetParameters) {
  WriterFile f = writer_file(
      "bypass --metadata enhancement --meta default_enhancement_level=0.25 --meta "
      "stft_config={'sample_rate':48000,'fft_size':960}",
      "context.qormodel");
  ModelPtr model = load_buffer(f.bytes);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<SetRow> rows = {
      {"level 1.5", 1, 1.5f, QorErrorCode::ParameterOutOfRange, 0.25f, 0.0f},
      {"level -0.1", 1, -0.1f, QorErrorCode::ParameterOutOfRange, 0.25f, 0.0f},
      {"bypass NaN", 0, nan, QorErrorCode::ParameterOutOfRange, 0.25f, 0.0f},
      {"level NaN", 1, nan, QorErrorCode::ParameterOutOfRange, 0.25f, 0.0f},
      {"level 0", 1, 0.0f, QorErrorCode::Success, 0.0f, 0.0f},
      {"level 1", 1, 1.0f, QorErrorCode::Success, 1.0f, 0.0f},
      {"bypass 0.3 switches it on", 0, 0.3f, QorErrorCode::Success, 0.25f, 1.0f},
      {"parameter 7 is bypass", 7, 1.0f, QorErrorCode::Success, 0.25f, 1.0f},
      {"bypass 2 is out of range", 0, 2.0f, QorErrorCode::ParameterOutOfRange, 0.25f, 0.0f},
  };
  for (const SetRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A new processor and context for each row keep a value set by one row, such as level 0, from
    // becoming the next row's starting point. Only the model is shared.
    ProcessorPtr p = make_processor(model.get());
    ContextPtr c = make_context(p.get());
    // Starts outside the 0 to 1 range, so a getter that reported success without writing would
    // fail the comparison.
    float v = -1.0f;
    ASSERT_EQ(qor_processor_context_get_parameter(c.get(), 1, &v), QorErrorCode::Success);
    EXPECT_EQ(v, 0.25f);
    EXPECT_EQ(qor_processor_context_set_parameter(c.get(), row.parameter, row.value), row.code);
    ASSERT_EQ(qor_processor_context_get_parameter(c.get(), 1, &v), QorErrorCode::Success);
    EXPECT_EQ(v, row.level_after);
    ASSERT_EQ(qor_processor_context_get_parameter(c.get(), 0, &v), QorErrorCode::Success);
    EXPECT_EQ(v, row.bypass_after);
    // Parameter 9 has no meaning of its own and must read the same as bypass, matching the rule
    // for setting parameter 7.
    ASSERT_EQ(qor_processor_context_get_parameter(c.get(), 9, &v), QorErrorCode::Success);
    EXPECT_EQ(v, row.bypass_after);
  }
  // 7 with 0.0 switches bypass off again.
  ProcessorPtr p = make_processor(model.get());
  ContextPtr c = make_context(p.get());
  ASSERT_EQ(qor_processor_context_set_parameter(c.get(), 0, 1.0f), QorErrorCode::Success);
  ASSERT_EQ(qor_processor_context_set_parameter(c.get(), 7, 0.0f), QorErrorCode::Success);
  float v = -1.0f;
  ASSERT_EQ(qor_processor_context_get_parameter(c.get(), 0, &v), QorErrorCode::Success);
  EXPECT_EQ(v, 0.0f);
}

// A model without a default level starts at 1.0; the delay is the model delay before
// initialise and includes the adapter's latency at the host rate after it.
TEST(ProcessorContext, DefaultsAndDelay) {
  WriterFile f = writer_file("bypass", "context_defaults.qormodel");
  ModelPtr model = load_buffer(f.bytes);
  ProcessorPtr p = make_processor(model.get());
  ContextPtr c = make_context(p.get());
  float level = 0.0f;
  ASSERT_EQ(qor_processor_context_get_parameter(c.get(), 1, &level), QorErrorCode::Success);
  EXPECT_EQ(level, 1.0f);
  std::size_t delay = 0;
  ASSERT_EQ(qor_processor_context_get_audio_delay(c.get(), &delay), QorErrorCode::Success);
  EXPECT_EQ(delay, 480u);  // fft 960 - hop 480 at 48 kHz, no look-ahead
  // Going from 48000 to 44100 Hz scales the 960 window to 882 and the 480 hop to 441. The block of
  // 512 shares no factor with 441, so the adapter adds 440 samples and the total is 881.
  ASSERT_EQ(qor_processor_initialize(p.get(), 44100, 512, false), QorErrorCode::Success);
  ASSERT_EQ(qor_processor_context_get_audio_delay(c.get(), &delay), QorErrorCode::Success);
  EXPECT_EQ(delay, 441u + 440u);  // 882 - 441, and 441 - gcd(512, 441)
}

// Context handles keep the control block: they answer after the processor is destroyed,
// and the processor keeps the model after its handle is destroyed.
TEST(ProcessorContext, OutlivesItsProcessorAndTheProcessorOutlivesTheModelHandle) {
  WriterFile f = writer_file("bypass", "lifetimes.qormodel");
  ModelPtr model = load_buffer(f.bytes);
  ProcessorPtr p = make_processor(model.get());
  ContextPtr c = make_context(p.get());
  // Values are later written through one handle and read through the other, which shows that both
  // refer to the same control block.
  ContextPtr second = make_context(p.get());
  // The model handle goes before initialise, so both initialise and process have to work from the
  // processor's own reference.
  model.reset();
  ASSERT_EQ(qor_processor_initialize(p.get(), 48000, 480, false), QorErrorCode::Success);
  ASSERT_EQ(qor_processor_context_set_parameter(c.get(), 0, 1.0f), QorErrorCode::Success);
  std::vector<float> audio;
  for (int i = 0; i < 3; ++i) {
    // Process overwrites the block, so it is refilled on each pass. With a delay of 480 samples
    // the first pass cannot yet return its own input, so audio[0] needs a later pass to read 0.5.
    audio.assign(480, 0.5f);
    ASSERT_EQ(qor_processor_process(p.get(), audio.data(), audio.size()), QorErrorCode::Success);
  }
  EXPECT_EQ(audio[0], 0.5f);  // bypassed: the block before, delayed by one hop
  // No processor exists from here on, so the remaining calls depend on the control block the two
  // context handles keep.
  p.reset();

  float v = 0.0f;
  EXPECT_EQ(qor_processor_context_get_parameter(second.get(), 0, &v), QorErrorCode::Success);
  EXPECT_EQ(v, 1.0f);
  EXPECT_EQ(qor_processor_context_set_parameter(c.get(), 1, 0.5f), QorErrorCode::Success);
  EXPECT_EQ(qor_processor_context_get_parameter(second.get(), 1, &v), QorErrorCode::Success);
  EXPECT_EQ(v, 0.5f);
  // No process call can follow to serve this reset; the check is that the request is still
  // accepted.
  EXPECT_EQ(qor_processor_context_reset(c.get()), QorErrorCode::Success);
  std::size_t delay = 0;
  EXPECT_EQ(qor_processor_context_get_audio_delay(second.get(), &delay), QorErrorCode::Success);
  // Blocks of 480 match the hop of 480, so the adapter adds 480 - gcd(480, 480) = 0 and only the
  // model delay remains.
  EXPECT_EQ(delay, 480u);
}

}  // namespace
}  // namespace c_interface
