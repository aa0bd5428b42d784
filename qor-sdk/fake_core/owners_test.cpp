// The owners over the counting fake: each handle released once, the calls made (and not
// made) on the client's side of the interface, and the internal defects.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "qor-sdk/analyzer.hpp"
#include "qor-sdk/fake_core/fake_core.hpp"
#include "qor-sdk/model.hpp"
#include "qor-sdk/processor.hpp"
#include "qor-sdk/vad.hpp"

namespace qor_sdk {
namespace {

using fake_core::count_of;
using fake_core::state;
using Kind = QorError::Kind;

// Gives each test an empty fake and shortcuts for a model and a planned fault. The parameterized
// suites below derive from it.
class FakeCore : public ::testing::Test {
 protected:
  void SetUp() override { fake_core::reset(); }

  static Model model() {
    auto m = Model::from_file("fake.qormodel");
    EXPECT_TRUE(m.ok());
    return std::move(m).value();
  }
  // Appends without replacing. Since the first match wins, a second fault for a function has an
  // effect only if the earlier one names a different call number.
  static void fail(const std::string& function, std::uint32_t code, int call = -1) {
    state().faults.push_back({function, call, code});
  }
};

TEST_F(FakeCore, EveryOwnerReleasesItsHandleOnceThroughMoves) {
  {
    Model m = model();
    auto p = Processor::create(m);
    auto v = Vad::create(m);
    auto pair = analyzer_pair(m);
    ASSERT_TRUE(p.ok() && v.ok() && pair.ok());
    // Move every owner twice (construction and assignment over a live owner) so that a
    // moved-from owner and an overwritten one are both exercised.
    Processor p1 = std::move(p).value();
    // A second processor, so that the assignment on the next line overwrites an owner holding a
    // live handle, which has to be destroyed at that moment.
    Processor p2 = std::move(Processor::create(m)).value();
    p2 = std::move(p1);
    ProcessorContext pc = p2.context();
    ProcessorContext pc2 = std::move(pc);
    Vad v1 = std::move(v).value();
    VadContext vc = v1.context();
    VadContext vc2 = std::move(vc);
    // Overwrites a live context in the same way, this time from a temporary.
    vc2 = v1.context();
    Collector c = std::move(pair.value().first);
    Analyzer a = std::move(pair.value().second);
    Collector c2 = std::move(c);
    Analyzer a2 = std::move(a);
    Model m2 = std::move(m);
    // `releases` has one entry per destroyed handle, so 2 shows that none of the moves above
    // destroyed a handle that another owner had taken over.
    EXPECT_EQ(state().releases.size(), 2u) << "only the overwritten processor and context";
  }
  // One model, two processors, one VAD, one collector, one analyzer, one processor context and two
  // VAD contexts make nine.
  EXPECT_EQ(state().created.size(), 9u);
  EXPECT_TRUE(fake_core::released_once());
  for (const char* destroy : {"qor_model_destroy", "qor_processor_destroy", "qor_vad_destroy",
                              "qor_processor_context_destroy", "qor_vad_context_destroy",
                              "qor_collector_destroy", "qor_analyzer_destroy"}) {
    // The fake does not check that a handle is destroyed by the function of its own kind, so
    // released_once() would accept a mix-up. This makes sure that each destroy function was used.
    EXPECT_GE(count_of(destroy), 1) << destroy;
  }
}

TEST_F(FakeCore, FailedCreatesReturnTheirErrorAndLeaveNothingToRelease) {
  Model m = model();
  // These faults apply to every call, so each create has to fail before a handle exists.
  fail("qor_processor_create", 105);
  fail("qor_vad_create", 7);
  fail("qor_analyzer_pair_create", 105);
  auto p = Processor::create(m);
  auto v = Vad::create(m);
  auto pair = analyzer_pair(m);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), QorError(Kind::ModelTypeUnsupported));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), QorError(Kind::Internal));
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error(), QorError(Kind::ModelTypeUnsupported));
  // The fake enters a handle only when a create succeeds, so the model's is the one left to
  // destroy.
  EXPECT_EQ(state().created.size(), 1u) << "only the model";

  // Added only now because it matches every call and would have made the first model fail too.
  fail("qor_model_create_from_file", 103);
  auto missing = Model::from_file("missing.qormodel");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), QorError(Kind::FileSystem));
}

TEST_F(FakeCore, CreatorsSetTheClientWrapperIdBeforeTheCoreCall) {
  Model m = model();
  // Each entry pairs the C function with the client call that should lead to it. The results are
  // dropped at once, so their destroys land in the log as well.
  const std::vector<std::pair<std::string, std::function<void()>>> creators = {
      {"qor_processor_create", [&] { (void)Processor::create(m); }},
      {"qor_vad_create", [&] { (void)Vad::create(m); }},
      {"qor_analyzer_pair_create", [&] { (void)analyzer_pair(m); }},
  };
  for (const auto& [function, make] : creators) {
    // Removes the destroys of the previous round, so that index 0 is the first call this creator
    // makes.
    state().calls.clear();
    state().wrapper_ids.clear();
    make();
    // Fatal, because the two lines below read entries 0 and 1.
    ASSERT_GE(state().calls.size(), 2u) << function;  // then the destroy calls
    EXPECT_EQ(state().calls[0], "qor_set_sdk_wrapper_id") << function;
    EXPECT_EQ(state().calls[1], function);
    // The braces build a list with the single element 2, so the id has to be set exactly once per
    // creation.
    EXPECT_EQ(state().wrapper_ids, std::vector<std::uint32_t>{2}) << function;
  }
}

// Pairs a config with the record the fake should see. When with_config is false a null pointer is
// passed and `config` plays no part.
struct RecordCase {
  std::string name;
  bool with_config;
  OtelConfig config;
  fake_core::SeenRecord expected;
};

// Takes the fixture and the parameter from two bases, because FakeCore is also used by tests that
// have no parameter.
class MetricsRecord : public FakeCore, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(MetricsRecord, ReachesBothCreatorsAsTheCRecord) {
  const RecordCase& c = GetParam();
  Model m = model();
  const OtelConfig* config = c.with_config ? &c.config : nullptr;
  for (const char* function : {"qor_processor_create", "qor_vad_create"}) {
    const bool processor = std::string(function) == "qor_processor_create";
    // The owner is a temporary that is gone by the end of this line, but the fake copied the
    // record, so it can still be examined.
    const bool ok = processor ? Processor::create(m, config).ok() : Vad::create(m, config).ok();
    ASSERT_TRUE(ok) << function;
    // The fake clears the record on each create, so the second round cannot pass on what the first
    // one left behind.
    const fake_core::SeenRecord& seen = state().record;
    EXPECT_EQ(seen.present, c.expected.present) << function;
    EXPECT_EQ(seen.enable, c.expected.enable) << function;
    EXPECT_EQ(seen.session_id, c.expected.session_id) << function;
    EXPECT_EQ(seen.export_interval_ms, c.expected.export_interval_ms) << function;
  }
}

// The cases keep an absent session id apart from an empty one, and show the flag arriving as 1 or
// 0 and the interval unchanged. With no config at all, the defaults of an unseen record are
// expected.
INSTANTIATE_TEST_SUITE_P(
    Configs, MetricsRecord,
    ::testing::Values(
        RecordCase{"none", false, {}, {false, 0, std::nullopt, 0}},
        RecordCase{
            "session_absent", true, {true, std::nullopt, 1500}, {true, 1, std::nullopt, 1500}},
        RecordCase{"session_given", true, {false, "call-7", 0}, {true, 0, "call-7", 0}},
        RecordCase{"session_empty", true, {true, "", 10}, {true, 1, "", 10}}),
    [](const auto& info) { return info.param.name; });

TEST_F(FakeCore, SessionIdWithNulIsRefusedBeforeTheCoreCreates) {
  Model m = model();
  // The explicit length of 5 keeps the embedded zero byte. Read as a C string, this id would end
  // after "ab", so the creators have to refuse it and not pass on a shortened id.
  const OtelConfig config{true, std::string("ab\0cd", 5), 0};
  auto p = Processor::create(m, &config);
  auto v = Vad::create(m, &config);
  ASSERT_FALSE(p.ok());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(p.error(), QorError(Kind::Internal));
  EXPECT_EQ(v.error(), QorError(Kind::Internal));
  // Shows that the Internal error came from the client's own check, as the fake was never asked to
  // create anything.
  EXPECT_EQ(count_of("qor_processor_create") + count_of("qor_vad_create"), 0);
  EXPECT_EQ(state().created.size(), 1u) << "only the model";
}

TEST_F(FakeCore, ProcessingBeforeASuccessfulInitializeNeverReachesTheCore) {
  Model m = model();
  Processor p = std::move(Processor::create(m)).value();
  Vad v = std::move(Vad::create(m)).value();
  auto pair = std::move(analyzer_pair(m)).value();
  Collector& c = pair.first;
  // Samples of 1.0 work as a probe: the fake doubles what it processes, so any other value
  // afterwards means that the core touched them.
  std::vector<float> samples(160, 1.0f);
  const auto not_initialized = QorError(Kind::NotInitialized);

  // Used for both refused states. A failing ASSERT leaves only this lambda, and `when` tells which
  // state it was in.
  const auto all_refused = [&](const char* when) {
    auto rp = p.process(samples);
    auto rv = v.process(samples);
    auto rc = c.buffer(samples);
    ASSERT_FALSE(rp.ok() || rv.ok() || rc.ok()) << when;
    EXPECT_EQ(rp.error(), not_initialized) << when;
    EXPECT_EQ(rv.error(), not_initialized) << when;
    EXPECT_EQ(rc.error(), not_initialized) << when;
    // Counts over the whole test so far, so it holds only while no processing call has reached the
    // fake.
    EXPECT_EQ(count_of("qor_processor_process") + count_of("qor_vad_process") +
                  count_of("qor_collector_buffer"),
              0)
        << when;
    EXPECT_EQ(samples, std::vector<float>(160, 1.0f)) << when;
  };
  all_refused("fresh");

  // A failed initialize leaves the flag false.
  fail("qor_processor_initialize", 4, 0);
  fail("qor_vad_initialize", 4, 0);
  fail("qor_collector_initialize", 4, 0);
  EXPECT_EQ(p.initialize(4000, 160, false).error(), QorError(Kind::AudioConfigUnsupported));
  EXPECT_EQ(v.initialize(4000, 160, false).error(), QorError(Kind::AudioConfigUnsupported));
  EXPECT_EQ(c.initialize(4000, 160, false).error(), QorError(Kind::AudioConfigUnsupported));
  EXPECT_FALSE(p.initialized() || v.initialized() || c.initialized());
  all_refused("after a failed initialize");

  // Once initialised, a later failing initialize keeps the flag and processing goes on.
  ASSERT_TRUE(p.initialize(16000, 160, false).ok());
  ASSERT_TRUE(v.initialize(16000, 160, false).ok());
  ASSERT_TRUE(c.initialize(16000, 160, false).ok());
  // Call 2 is the next initialize. The faults for call 0 are still listed but do not match it.
  fail("qor_processor_initialize", 4, 2);
  fail("qor_vad_initialize", 4, 2);
  fail("qor_collector_initialize", 4, 2);
  EXPECT_FALSE(p.initialize(4000, 160, false).ok());
  EXPECT_FALSE(v.initialize(4000, 160, false).ok());
  EXPECT_FALSE(c.initialize(4000, 160, false).ok());
  EXPECT_TRUE(p.initialized() && v.initialized() && c.initialized());
  EXPECT_TRUE(p.process(samples).ok());
  // Exactly one doubling, from 1.0 to 2.0, so the refused attempts left no trace in the samples.
  EXPECT_EQ(samples, std::vector<float>(160, 2.0f)) << "enhanced in place";
  EXPECT_TRUE(v.process(samples).ok());
  EXPECT_TRUE(c.buffer(samples).ok());
  // One call each, made after the failed third initialize; the refused attempts are not among
  // them.
  EXPECT_EQ(count_of("qor_processor_process"), 1);
  EXPECT_EQ(count_of("qor_vad_process"), 1);
  EXPECT_EQ(count_of("qor_collector_buffer"), 1);
}

TEST_F(FakeCore, EmptyBlocksReachTheCoreAsANonNullAddress) {
  Model m = model();
  Processor p = std::move(Processor::create(m)).value();
  Vad v = std::move(Vad::create(m)).value();
  auto pair = std::move(analyzer_pair(m)).value();
  ASSERT_TRUE(p.initialize(16000, 160, true).ok());
  ASSERT_TRUE(v.initialize(16000, 160, true).ok());
  ASSERT_TRUE(pair.first.initialize(16000, 160, true).ok());
  std::vector<float> empty;
  // Makes sure that the test really starts from a null pointer, which the standard does not
  // promise for an empty vector.
  ASSERT_EQ(empty.data(), nullptr);
  // The fake answers a null sample pointer with 1, which would throw InternalFault.
  EXPECT_TRUE(p.process(empty).ok());
  EXPECT_TRUE(v.process(std::span<const float>()).ok());
  EXPECT_TRUE(pair.first.buffer(std::span<const float>()).ok());
  ASSERT_EQ(state().buffers.size(), 1u);
  // The length stays 0, so only the address was replaced before the call.
  EXPECT_NE(state().buffers[0].data, nullptr);
  EXPECT_TRUE(state().buffers[0].samples.empty());
}

TEST_F(FakeCore, OperationsForwardCodesAndValues) {
  Model m = model();
  Processor p = std::move(Processor::create(m)).value();
  Vad v = std::move(Vad::create(m)).value();
  auto pair = std::move(analyzer_pair(m)).value();
  ProcessorContext pc = p.context();
  VadContext vc = v.context();

  EXPECT_EQ(m.id(), "fake-model");
  EXPECT_EQ(m.optimal_sample_rate(), 16000u);
  EXPECT_EQ(m.optimal_block_size(16000), 160u);
  // The fake returns the parameter number plus 0.5 for processors and plus 0.25 for VADs, so 1.5
  // means that number 1 went to the processor function, and 2.25 that number 2 went to the VAD
  // one.
  EXPECT_EQ(pc.get_parameter(ProcessorParameter::EnhancementLevel).value(), 1.5f);
  EXPECT_EQ(pc.audio_delay(), 480u);
  EXPECT_EQ(vc.get_parameter(VadParameter::MinimumSpeechDuration).value(), 2.25f);
  EXPECT_EQ(vc.parameter(VadParameter::Sensitivity).value(), 1.25f);
  EXPECT_TRUE(vc.is_speech_detected());
  EXPECT_EQ(vc.raw_vad_probability(), 0.25f);
  EXPECT_EQ(vc.prediction_delay(), 320u);
  const auto scores = pair.second.analyze_buffered();
  ASSERT_TRUE(scores.ok());
  // This is analysis 0, so the scores are the bare offsets 0.0 to 0.6. Seven different values show
  // that each field lands in its own place.
  EXPECT_EQ(scores.value(), (AnalysisResult{0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}));

  // Every code-returning operation hands a failure back as its QorError.
  struct Op {
    const char* function;
    std::function<Status()> call;
  };
  // Reads that return a value are wrapped so that they end in a plain Status, which lets one loop
  // treat them like the other operations. The parameter values do not matter, since the fake
  // ignores them.
  const std::vector<Op> ops = {
      {"qor_processor_terminate_session", [&] { return p.terminate_session(); }},
      {"qor_processor_context_reset", [&] { return pc.reset(); }},
      {"qor_processor_context_set_parameter",
       [&] { return pc.set_parameter(ProcessorParameter::Bypass, 2.0f); }},
      {"qor_processor_context_get_parameter",
       [&]() -> Status {
         QOR_TRY(pc.get_parameter(ProcessorParameter::Bypass));
         return {};
       }},
      {"qor_vad_terminate_session", [&] { return v.terminate_session(); }},
      {"qor_vad_context_reset", [&] { return vc.reset(); }},
      {"qor_vad_context_set_parameter",
       [&] { return vc.set_parameter(VadParameter::SpeechHoldDuration, -1.0f); }},
      {"qor_vad_context_get_parameter",
       [&]() -> Status {
         QOR_TRY(vc.parameter(VadParameter::SpeechHoldDuration));
         return {};
       }},
      {"qor_analyzer_reset", [&] { return pair.second.reset(); }},
      {"qor_analyzer_terminate_session", [&] { return pair.second.terminate_session(); }},
      {"qor_analyzer_analyze_buffered",
       [&]() -> Status {
         QOR_TRY(pair.second.analyze_buffered());
         return {};
       }},
  };
  for (const Op& op : ops) {
    // Runs once without a fault, so that the failure below can only come from the planned code.
    // Faults pile up over the loop, but each names a different function.
    EXPECT_TRUE(op.call().ok()) << op.function;
    fail(op.function, 2);
    const Status failed = op.call();
    ASSERT_FALSE(failed.ok()) << op.function;
    EXPECT_EQ(failed.error(), QorError(Kind::ParameterOutOfRange)) << op.function;
  }
}

// Every way the core can break a promise ends in InternalFault with its sentence.
struct DefectCase {
  // Both functions receive the model after it has been created, so a planned fault does not hit
  // the model's own creation.
  std::string name;
  std::function<void(Model&)> arrange;  // sets the fault up
  std::function<void(Model&)> act;      // the call that must throw
  std::string message;                  // what the fault's text starts with
};

class Defects : public FakeCore, public ::testing::WithParamInterface<DefectCase> {};

TEST_P(Defects, ThrowInternalFaultWithTheirSentence) {
  const DefectCase& c = GetParam();
  {
    // Created before arrange() runs and destroyed with this block, so its handle is back by the
    // time released_once() looks.
    Model m = model();
    c.arrange(m);
    // Only InternalFault is caught, so any other exception ends the test as a failure. Owners
    // built inside act() are destroyed while the exception unwinds, and the check at the end
    // covers their handles too.
    try {
      c.act(m);
      ADD_FAILURE() << "no InternalFault";
    } catch (const InternalFault& e) {
      // Compares only the start of the text, so details may follow the sentence. A text shorter
      // than the expected one still fails.
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
    }
  }
  EXPECT_TRUE(fake_core::released_once()) << "a fault leaked or double-released a handle";
}

// The received code is fixed at 7, so cases that use this sentence have to plan a fault with code
// 7.
std::string query_sentence(const char* function) {
  return std::string("`") + function +
         "` failed. This is a bug, please open an issue on GitHub for further investigation. "
         "(received code 7, expected 0)";
}

// A free function because the case table below sits outside any test class and cannot use the
// fixture's protected fail(). It matches every call of the function.
void fault(const char* function, std::uint32_t code) {
  state().faults.push_back({function, -1, code});
}
void null_out(const char* what) {
  state().null_out.emplace_back(what);
}

// Each case breaks one promise. The context cases build their owner inside act(), so a live
// processor or VAD has to be destroyed while the exception passes. In null_analyzer the collector
// handle is real, so it has to be released although no pair is ever returned. The last case shows
// that code 1 throws even from initialize(), which hands back other codes as errors.
INSTANTIATE_TEST_SUITE_P(
    Cases, Defects,
    ::testing::Values(
        DefectCase{"processor_null_handle", [](Model&) { null_out("qor_processor_create"); },
                   [](Model& m) { (void)Processor::create(m); }, NULL_HANDLE_FAULT},
        DefectCase{"vad_null_handle", [](Model&) { null_out("qor_vad_create"); },
                   [](Model& m) { (void)Vad::create(m); }, NULL_HANDLE_FAULT},
        DefectCase{"null_collector_first",
                   [](Model&) {
                     // With both halves null, the expected text names the collector, which pins
                     // the order of the two checks.
                     null_out("collector");
                     null_out("analyzer");
                   },
                   [](Model& m) { (void)analyzer_pair(m); }, NULL_COLLECTOR_FAULT},
        DefectCase{"null_analyzer", [](Model&) { null_out("analyzer"); },
                   [](Model& m) { (void)analyzer_pair(m); }, NULL_ANALYZER_FAULT},
        DefectCase{"processor_context_fails",
                   [](Model&) { fault("qor_processor_context_create", 7); },
                   [](Model& m) { (void)Processor::create(m).value().context(); }, ASSERTION_FAULT},
        DefectCase{
            "processor_context_null", [](Model&) { null_out("qor_processor_context_create"); },
            [](Model& m) { (void)Processor::create(m).value().context(); }, NULL_HANDLE_FAULT},
        DefectCase{"vad_context_fails", [](Model&) { fault("qor_vad_context_create", 7); },
                   [](Model& m) { (void)Vad::create(m).value().context(); }, ASSERTION_FAULT},
        DefectCase{"speech_flag_fails",
                   [](Model&) { fault("qor_vad_context_is_speech_detected", 7); },
                   [](Model& m) { (void)Vad::create(m).value().context().is_speech_detected(); },
                   ASSERTION_FAULT},
        DefectCase{"probability_fails",
                   [](Model&) { fault("qor_vad_context_get_raw_vad_probability", 7); },
                   [](Model& m) { (void)Vad::create(m).value().context().raw_vad_probability(); },
                   ASSERTION_FAULT},
        DefectCase{"audio_delay_fails",
                   [](Model&) { fault("qor_processor_context_get_audio_delay", 7); },
                   [](Model& m) { (void)Processor::create(m).value().context().audio_delay(); },
                   query_sentence("qor_processor_context_get_audio_delay")},
        DefectCase{"prediction_delay_fails",
                   [](Model&) { fault("qor_vad_context_get_prediction_delay", 7); },
                   [](Model& m) { (void)Vad::create(m).value().context().prediction_delay(); },
                   query_sentence("qor_vad_context_get_prediction_delay")},
        DefectCase{"sample_rate_fails",
                   [](Model&) { fault("qor_model_get_optimal_sample_rate", 7); },
                   [](Model& m) { (void)m.optimal_sample_rate(); },
                   query_sentence("qor_model_get_optimal_sample_rate")},
        DefectCase{"block_size_fails", [](Model&) { fault("qor_model_get_optimal_block_size", 7); },
                   [](Model& m) { (void)m.optimal_block_size(16000); },
                   query_sentence("qor_model_get_optimal_block_size")},
        DefectCase{
            "null_pointer_code", [](Model&) { fault("qor_processor_initialize", 1); },
            [](Model& m) { (void)Processor::create(m).value().initialize(16000, 160, false); },
            "the C library reported an unexpected null-pointer error"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qor_sdk
