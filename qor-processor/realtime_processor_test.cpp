// The real-time processor over writer models and test runners.
#include "qor-processor/realtime_processor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "qor-processor/processor_test_support.hpp"
#include "testing/support/alloc_counter.hpp"

// Sanitizer builds replace the allocator and the lock functions with their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QOR_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QOR_TEST_SANITIZED 1
#endif
#endif

#ifndef QOR_TEST_SANITIZED
// Locks taken by each thread: the lock functions of this binary are wrapped (the
// sanitizers wrap them themselves, so their builds do without the count).
#include <dlfcn.h>
#include <pthread.h>

namespace {
thread_local std::uint64_t t_locks = 0;
template <class Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) noexcept {
  static const auto f = real<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
  ++t_locks;
  return f(m);
}
extern "C" int pthread_mutex_trylock(pthread_mutex_t* m) noexcept {
  static const auto f = real<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
  ++t_locks;
  return f(m);
}
extern "C" int pthread_rwlock_rdlock(pthread_rwlock_t* l) noexcept {
  static const auto f = real<int (*)(pthread_rwlock_t*)>("pthread_rwlock_rdlock");
  ++t_locks;
  return f(l);
}
extern "C" int pthread_rwlock_wrlock(pthread_rwlock_t* l) noexcept {
  static const auto f = real<int (*)(pthread_rwlock_t*)>("pthread_rwlock_wrlock");
  ++t_locks;
  return f(l);
}
#define QOR_COUNTS_LOCKS 1
#endif

namespace qor {
namespace {

std::uint64_t locks_taken() {
#ifdef QOR_COUNTS_LOCKS
  return t_locks;
#else
  return 0;
#endif
}

using test::block_lengths;
using test::processor_for;
using test::random_signal;
using test::run_stream;

// --- delay -------------------------------------------------------------------------------

struct DelayRow {
  std::uint32_t rate;
  std::size_t block;
  bool variable;
};

std::string delay_row_name(const testing::TestParamInfo<DelayRow>& info) {
  return std::to_string(info.param.rate) + "Hz_" + std::to_string(info.param.block) +
         (info.param.variable ? "_variable" : "");
}

class ProcessorDelay : public testing::TestWithParam<DelayRow> {};

// An impulse through a bypass model and through a DeepFilterNet that passes frames
// through, at level 1, comes out exactly at the delay the context reports: adapter
// latency plus the model's transform and look-ahead delay at the host rate.
TEST_P(ProcessorDelay, ImpulseAppearsAtTheReportedDelay) {
  const DelayRow row = GetParam();
  struct Kind {
    const char* name;
    SharedModelStorage storage;
  };
  for (const Kind& kind : {Kind{"bypass", test::writer_storage("bypass", "delay_bypass.qormodel")},
                           Kind{"identity dfn", test::identity_dfn_storage()}}) {
    SCOPED_TRACE(kind.name);
    ASSERT_NE(kind.storage, nullptr);
    RealtimeProcessor p = processor_for(kind.storage);
    ASSERT_EQ(p.context()->enhancement_level(), 1.0f);  // no default level in the model
    ASSERT_TRUE(p.initialize(row.rate, row.block, row.variable).ok());
    const std::size_t delay = p.context()->audio_delay();
    EXPECT_EQ(delay, p.output_delay());
    EXPECT_EQ(delay, p.adapter().latency() + p.pipeline().model_delay());

    // Far enough in that the transform has left its start-up frames.
    const std::size_t at = 3 * p.pipeline().host_fft_size() + 17;
    std::size_t total = at + delay + 4 * p.pipeline().host_fft_size();
    total += (row.block - total % row.block) % row.block;
    std::vector<float> x(total, 0.0f);
    x[at] = 1.0f;
    const std::vector<float> y = run_stream(p, x, block_lengths(total, row.block, row.variable, 9));

    std::size_t peak = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
      if (std::fabs(y[i]) > std::fabs(y[peak])) peak = i;
    }
    EXPECT_EQ(peak, at + delay);
    if (row.rate <= 48000) {
      // Every bin of the host transform reaches the model: the impulse itself. An odd
      // host FFT size has no real last bin; the imaginary part it drops on the way back
      // weighs about 2 / N in each sample; twice that leaves room for rounding.
      const std::size_t n = p.pipeline().host_fft_size();
      const float tolerance = n % 2 == 0 ? 1e-4f : 4.0f / static_cast<float>(n);
      EXPECT_NEAR(y[peak], 1.0f, tolerance);
      for (std::size_t i = 0; i < y.size(); ++i) {
        if (i != peak) ASSERT_LT(std::fabs(y[i]), tolerance) << "sample " << i;
      }
    } else {
      // Above the model's rate only its band comes back: a band-limited impulse.
      EXPECT_GT(y[peak], 0.2f);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ProcessorDelay,
                         testing::Values(DelayRow{48000, 480, false}, DelayRow{48000, 512, false},
                                         DelayRow{44100, 441, false}, DelayRow{8000, 128, false},
                                         DelayRow{22050, 256, true}, DelayRow{192000, 4096, false},
                                         DelayRow{11025, 1, false}),
                         delay_row_name);

// --- initialise --------------------------------------------------------------------------

struct InitRow {
  const char* name;
  std::uint32_t rate;
  std::size_t block;
  bool records_config;  // a valid rate: the new rate and block size are kept
};

// Every refused configuration answers AudioConfigUnsupported, leaves the processor
// uninitialised (process: NotInitialized, the block untouched), and a good initialise
// afterwards recovers it.
TEST(ProcessorInitialize, RefusalsLeaveItUninitialisedAndAGoodConfigurationRecovers) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  std::vector<InitRow> rows = {
      {"rate 7999", 7999, 480, false},
      {"rate 192001", 192001, 480, false},
      {"rate 0", 0, 480, false},
      {"block 0", 48000, 0, true},
      {"block SIZE_MAX", 48000, kMax, true},
      {"ring count overflow", 48000, kMax / 4, true},
  };
#ifndef QOR_TEST_SANITIZED
  // Sizes that do not overflow but no allocation can serve (the sanitizers' allocators
  // stop on such requests instead of failing them).
  rows.push_back({"ring of 2^50 samples", 48000, std::size_t{1} << 50, true});
#endif
  RealtimeProcessor p = processor_for(test::writer_storage("bypass", "init_bypass.qormodel"));
  for (const InitRow& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(p.initialize(44100, 441, false).ok());
    auto r = p.initialize(row.rate, row.block, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ProcessorError::AudioConfigUnsupported);
    EXPECT_FALSE(p.initialized());
    EXPECT_EQ(p.sample_rate(), row.records_config ? row.rate : 44100u);
    EXPECT_EQ(p.block_size(), row.records_config ? row.block : 441u);
    std::vector<float> block(441, 0.5f);
    auto processed = p.process(block);
    ASSERT_FALSE(processed.ok());
    EXPECT_EQ(processed.error(), ProcessorError::NotInitialized);
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float v) { return v == 0.5f; }));
  }
  ASSERT_TRUE(p.initialize(48000, 480, false).ok());
  std::vector<float> block(480, 0.5f);
  EXPECT_TRUE(p.process(block).ok());
}

// Before initialise the context reports the model delay at the model's rate; after it,
// adapter latency plus the host-rate model delay.
TEST(ProcessorInitialize, ContextDelayFollowsTheConfiguration) {
  RealtimeProcessor p = processor_for(test::identity_dfn_storage());
  // fft 960, hop 480, one look-ahead frame at 48 kHz.
  EXPECT_EQ(p.context()->audio_delay(), 480u + 480u);
  ASSERT_TRUE(p.initialize(44100, 512, false).ok());
  // Host fft 882, hop 441; the adapter's latency is 441 - gcd(512, 441) = 440.
  EXPECT_EQ(p.context()->audio_delay(), 440u + 441u + 441u);
  ASSERT_TRUE(p.initialize(8000, 80, true).ok());
  // fft 160, hop 80; variable blocks add hop - 1.
  EXPECT_EQ(p.context()->audio_delay(), 79u + 80u + 80u);
}

// Totals continue across initialise, rescaled to the new rate, so the reported
// durations stay continuous.
TEST(ProcessorInitialize, TotalsAreRescaledOnARateChange) {
  auto meta =
      test::vad(test::stft_config(48000, 960, 480), 0, test::millis(0), test::millis(0), 0.5f);
  // A detector that always hears speech, over metadata of its own.
  struct WithMetadata : test::FakeVadRunner {
    explicit WithMetadata(qormodel::ModelMetadata m) : FakeVadRunner({0.9f}), m_(std::move(m)) {}
    const qormodel::ModelMetadata& metadata() const override { return m_; }
    qormodel::ModelMetadata m_;
  };
  RealtimeProcessor p = processor_for(
      RuntimeModel::Runner(
          std::unique_ptr<model_interface::VadModelInterface>(new WithMetadata(meta))),
      true);
  ASSERT_TRUE(p.initialize(48000, 480, false).ok());
  std::vector<float> block(480, 0.1f);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(p.process(block).ok());
  const std::uint64_t processed = p.processed_samples();
  const std::uint64_t speech = p.speech_samples();
  EXPECT_EQ(processed, 7u * 480u);
  EXPECT_GT(speech, 0u);
  auto* reader = p.session().metric_reader();
  ASSERT_NE(reader, nullptr);
  const auto before = *reader->read_latest();

  EXPECT_EQ(before.processed_ms, 70u);

  ASSERT_TRUE(p.initialize(11025, 110, false).ok());
  EXPECT_EQ(p.processed_samples(), 771u);  // 3360 x 11025 / 48000 = 771.75
  EXPECT_EQ(p.speech_samples(), speech * 11025 / 48000);
  std::vector<float> next(110, 0.0f);
  ASSERT_TRUE(p.process(next).ok());  // one hop of 110 at the new rate
  const auto after = *reader->read_latest();
  EXPECT_EQ(p.processed_samples(), 881u);
  EXPECT_EQ(after.processed_ms, 79u);  // 881 samples at 11025 Hz: 79.9 ms
  EXPECT_EQ(after.sample_rate, 11025u);
  EXPECT_EQ(after.frame_size, 110u);
  EXPECT_TRUE(after.vad_created);
}

// --- process -----------------------------------------------------------------------------

struct LengthRow {
  const char* name;
  std::size_t block;
  bool variable;
  std::size_t length;
};

// A block the configuration does not allow comes back all zeros with
// AudioConfigMismatch and publishes nothing, but a pending reset is still served: the
// next good call starts from rings refilled with their latency in zeros.
TEST(ProcessorProcess, WrongLengthZeroesTheBlockAndStillServesTheReset) {
  const std::vector<LengthRow> rows = {
      {"fixed, one short", 480, false, 479},
      {"fixed, one long", 480, false, 481},
      {"fixed, empty", 480, false, 0},
      {"variable, one long", 480, true, 481},
      {"variable, far too long", 480, true, 4096},
  };
  for (const LengthRow& row : rows) {
    SCOPED_TRACE(row.name);
    RealtimeProcessor p =
        processor_for(test::writer_storage("bypass", "length_bypass.qormodel"), true);
    ASSERT_TRUE(p.initialize(48000, row.block, row.variable).ok());
    p.context()->set_parameter(ProcessorContext::kBypass, 1.0f);
    const std::size_t delay = p.output_delay();
    const std::vector<float> x = random_signal(4 * row.block, 1);
    (void)run_stream(p, x, std::vector<std::size_t>(4, row.block));
    auto* reader = p.session().metric_reader();
    ASSERT_NE(reader->read_updated(), nullptr);

    p.context()->request_reset();
    std::vector<float> wrong(row.length, 0.7f);
    auto r = p.process(wrong);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ProcessorError::AudioConfigMismatch);
    EXPECT_TRUE(std::all_of(wrong.begin(), wrong.end(), [](float v) { return v == 0.0f; }));
    EXPECT_FALSE(p.context()->reset_requested());
    EXPECT_EQ(reader->read_updated(), nullptr) << "a refused block published metrics";

    // Bypassed: zeros for the output delay, then the input delayed by it.
    const std::vector<float> y = run_stream(p, x, std::vector<std::size_t>(4, row.block));
    for (std::size_t i = 0; i < y.size(); ++i) {
      ASSERT_EQ(y[i], i < delay ? 0.0f : x[i - delay]) << "sample " << i;
    }
  }
}

// Variable blocks: every length up to the block size is answered with as many samples;
// an empty block changes nothing and still counts as a call.
TEST(ProcessorProcess, VariableBlocksOfAnyLengthUpToTheBlockSize) {
  RealtimeProcessor p = processor_for(test::writer_storage("bypass", "var_bypass.qormodel"), true);
  ASSERT_TRUE(p.initialize(44100, 300, true).ok());
  p.context()->set_parameter(ProcessorContext::kBypass, 1.0f);
  const std::size_t delay = p.output_delay();
  const std::vector<float> x = random_signal(44100, 2);
  const std::vector<float> y = run_stream(p, x, block_lengths(x.size(), 300, true, 3));
  for (std::size_t i = 0; i < y.size(); ++i) {
    ASSERT_EQ(y[i], i < delay ? 0.0f : x[i - delay]) << "sample " << i;
  }
  auto* reader = p.session().metric_reader();
  (void)reader->read_updated();
  float nothing = 3.0f;
  ASSERT_TRUE(p.process({&nothing, 0}).ok());
  EXPECT_EQ(nothing, 3.0f);
  const auto* snapshot = reader->read_updated();
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->process_calls, 1u);
  EXPECT_EQ(snapshot->frame_size, 300u);
  EXPECT_EQ(snapshot->output_delay, delay);
  EXPECT_TRUE(snapshot->bypass);
}

// An enhancement runner that counts its calls and passes frames through.
class CountingRunner : public model_interface::EnhancementModelInterface {
 public:
  explicit CountingRunner(qormodel::ModelMetadata m) : metadata_(std::move(m)) {}
  std::string_view id() const override { return "counting"; }
  const qormodel::ModelMetadata& metadata() const override { return metadata_; }
  std::optional<float> process(model_interface::SpectrumValue*, std::uint64_t) override {
    ++processed;
    return std::nullopt;
  }
  void reset() override { ++resets; }

  int processed = 0;
  int resets = 0;

 private:
  qormodel::ModelMetadata metadata_;
};

// Bypass and a level of 0 keep the model from running and reset it once, at the first
// call that skips it; a reset request resets it whether or not it runs.
TEST(ProcessorProcess, BypassAndLevelZeroSkipTheModelAndResetItOnce) {
  auto* runner = new CountingRunner(test::enhancement(test::stft_config(48000, 960, 480), 0));
  RealtimeProcessor p = processor_for(
      RuntimeModel::Runner(std::unique_ptr<model_interface::EnhancementModelInterface>(runner)));
  ASSERT_TRUE(p.initialize(48000, 480, false).ok());
  EXPECT_EQ(runner->resets, 1) << "initialise resets the runner";
  ProcessorContext& c = *p.context();

  struct Step {
    const char* what;
    std::function<void()> change;
    int calls;      // process calls in this step
    int processed;  // runner frames after the step
    int resets;     // runner resets after the step
  };
  const std::vector<Step> steps = {
      {"running", [] {}, 3, 3, 1},
      {"bypass on", [&] { c.set_parameter(ProcessorContext::kBypass, 0.3f); }, 3, 3, 2},
      {"bypass off", [&] { c.set_parameter(7, 0.0f); }, 2, 5, 2},
      {"level 0", [&] { c.set_parameter(ProcessorContext::kEnhancementLevel, 0.0f); }, 2, 5, 3},
      {"reset while skipped", [&] { c.request_reset(); }, 1, 5, 4},
      {"level 0.5", [&] { c.set_parameter(ProcessorContext::kEnhancementLevel, 0.5f); }, 2, 7, 4},
      {"reset while running", [&] { c.request_reset(); }, 1, 8, 5},
      {"two requests, one reset",
       [&] {
         c.request_reset();
         c.request_reset();
       },
       2, 10, 6},
  };
  std::vector<float> block(480, 0.25f);
  for (const Step& s : steps) {
    s.change();
    for (int i = 0; i < s.calls; ++i) ASSERT_TRUE(p.process(block).ok()) << s.what;
    EXPECT_EQ(runner->processed, s.processed) << s.what;
    EXPECT_EQ(runner->resets, s.resets) << s.what;
  }
}

// Bypassed, the output is the input delayed by the output delay, untouched by the model.
TEST(ProcessorProcess, BypassGivesTheDelayedInput) {
  RealtimeProcessor p =
      processor_for(test::writer_storage("dfn fft_size=960 hop_size=480", "bypassed_dfn.qormodel"));
  ASSERT_TRUE(p.initialize(16000, 256, false).ok());
  p.context()->set_parameter(ProcessorContext::kBypass, 1.0f);
  const std::size_t delay = p.output_delay();
  const std::vector<float> x = random_signal(256 * 40, 4);
  const std::vector<float> y = run_stream(p, x, std::vector<std::size_t>(40, 256));
  for (std::size_t i = 0; i < y.size(); ++i) {
    ASSERT_EQ(y[i], i < delay ? 0.0f : x[i - delay]) << "sample " << i;
  }
}

// A detector's audio passes unchanged; its decision and raw probability are published.
TEST(ProcessorProcess, DetectorPassesTheAudioAndPublishesItsDecision) {
  RealtimeProcessor p =
      processor_for(test::writer_storage("dfn_vad fft_size=960 hop_size=480", "detector.qormodel"));
  ASSERT_EQ(p.kind(), RuntimeModel::Kind::Vad);
  ASSERT_TRUE(p.initialize(48000, 480, false).ok());
  EXPECT_EQ(p.output_delay(), p.pipeline().model_delay());
  const std::vector<float> x = random_signal(480 * 20, 5);
  const std::vector<float> y = run_stream(p, x, std::vector<std::size_t>(20, 480));
  EXPECT_EQ(y, x);
  const float prob = p.pipeline().vad_shared_state()->raw_probability.load();
  EXPECT_GT(prob, 0.0f);
  EXPECT_LT(prob, 1.0f);
  EXPECT_EQ(p.processed_samples(), x.size());
}

// A target-speaker runner without a voiceprint is refused before anything is touched.
TEST(ProcessorProcess, TargetSpeakerWithoutVoiceprintIsRefused) {
  RealtimeProcessor p = processor_for(
      test::writer_storage("dfn film=True fft_size=960 hop_size=480", "target_speaker.qormodel"));
  ASSERT_EQ(p.kind(), RuntimeModel::Kind::TseEnhancement);
  ASSERT_TRUE(p.initialize(48000, 480, false).ok());
  p.context()->request_reset();
  std::vector<float> block(480, 0.5f);
  auto r = p.process(block);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ProcessorError::VoiceprintMissing);
  EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float v) { return v == 0.5f; }));
  EXPECT_TRUE(p.context()->reset_requested());
}

struct KindRow {
  const char* name;
  const char* description;  // writer command line
};

// --- bad samples -------------------------------------------------------------------------

// A not-a-number or infinite sample must not reach the model: its recurrent state would
// stay non-finite and every later block would be lost. The dry path still carries the
// caller's sample, so exactly one output sample (where the dry path delivers it) is
// not finite, and everything else equals a processor that was given 0 instead.
TEST(ProcessorBadSamples, ANonFiniteSampleSpoilsOnlyItsOwnDrySample) {
  const std::vector<KindRow> networks = {
      {"dfn", "dfn fft_size=960 hop_size=480 seed=4"},
      {"fast_enhancer", "fast_enhancer seed=4"},
  };
  for (const KindRow& network : networks) {
    SCOPED_TRACE(network.name);
    const auto storage = test::writer_storage(
        network.description, std::string("bad_sample_") + network.name + ".qormodel");
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
      SCOPED_TRACE(bad);
      RealtimeProcessor p = processor_for(storage);
      RealtimeProcessor reference = processor_for(storage);
      ASSERT_TRUE(p.initialize(48000, 480, false).ok());
      ASSERT_TRUE(reference.initialize(48000, 480, false).ok());
      std::vector<float> x = random_signal(480 * 30, 6, 0.3f);
      const std::size_t at = 480 * 5 + 123;
      x[at] = 0.0f;
      const auto lengths = std::vector<std::size_t>(30, 480);
      const std::vector<float> expected = run_stream(reference, x, lengths);
      x[at] = bad;
      const std::vector<float> y = run_stream(p, x, lengths);
      const std::size_t spoiled = at + p.output_delay();
      for (std::size_t i = 0; i < y.size(); ++i) {
        if (i == spoiled) {
          EXPECT_FALSE(std::isfinite(y[i]));
        } else {
          ASSERT_EQ(y[i], expected[i]) << "sample " << i;
        }
      }
    }
  }
}

// The same for a detector: its probability stays that of a detector given 0.
TEST(ProcessorBadSamples, DetectorProbabilityStaysFinite) {
  const auto storage =
      test::writer_storage("dfn_vad fft_size=960 hop_size=480", "bad_sample_detector.qormodel");
  RealtimeProcessor p = processor_for(storage);
  RealtimeProcessor reference = processor_for(storage);
  ASSERT_TRUE(p.initialize(48000, 480, false).ok());
  ASSERT_TRUE(reference.initialize(48000, 480, false).ok());
  for (int b = 0; b < 20; ++b) {
    std::vector<float> x = random_signal(480, 7 + b, 0.3f);
    std::vector<float> clean = x;
    if (b == 3) {
      x[100] = std::numeric_limits<float>::quiet_NaN();
      clean[100] = 0.0f;
    }
    ASSERT_TRUE(p.process(x).ok());
    ASSERT_TRUE(reference.process(clean).ok());
    EXPECT_EQ(p.pipeline().vad_shared_state()->raw_probability.load(),
              reference.pipeline().vad_shared_state()->raw_probability.load())
        << "block " << b;
  }
}

// --- allocations -------------------------------------------------------------------------

// 10 000 calls of random length allocate nothing and take no lock on the calling thread,
// including calls that serve resets, toggle bypass and change the level.
TEST(ProcessorAllocations, NoneAcrossTenThousandCallsOfEveryKind) {
  if (!testing_support::allocation_counting_available()) GTEST_SKIP() << "cannot count";
  const std::vector<KindRow> kinds = {
      {"bypass", "bypass"},
      {"dfn", "dfn fft_size=960 hop_size=480"},
      {"dfn_with_speech_head_and_mixer",
       "dfn fft_size=960 hop_size=480 vad=True --metadata enhancement --meta dynamic_oa=default "
       "--meta stft_config={'sample_rate':48000,'fft_size':960}"},
      {"fast_enhancer", "fast_enhancer"},
      {"detector", "dfn_vad fft_size=960 hop_size=480"},
  };
  for (const KindRow& kind : kinds) {
    SCOPED_TRACE(kind.name);
    RealtimeProcessor p = processor_for(
        test::writer_storage(kind.description, std::string("alloc_") + kind.name + ".qormodel"),
        true);
    ASSERT_TRUE(p.initialize(44100, 512, true).ok());
    ProcessorContext& c = *p.context();
    const std::vector<std::size_t> lengths = block_lengths(10000 * 256, 512, true, 8);
    std::vector<float> x = random_signal(512, 9);
    std::vector<float> block(512);
    testing_support::AllocationCounter counter;
    const std::uint64_t locks = locks_taken();
    for (std::size_t i = 0; i < 10000; ++i) {
      if (i % 97 == 0) c.request_reset();
      if (i % 131 == 0) c.set_parameter(ProcessorContext::kBypass, i % 262 == 0 ? 1.0f : 0.0f);
      if (i % 53 == 0) c.set_parameter(ProcessorContext::kEnhancementLevel, (i % 5) / 4.0f);
      const std::size_t n = lengths[i % lengths.size()];
      std::copy(x.begin(), x.begin() + n, block.begin());
      ASSERT_TRUE(p.process({block.data(), n}).ok());
    }
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_EQ(locks_taken() - locks, 0u);
  }
}

#ifdef QOR_COUNTS_LOCKS
// The lock count itself sees a lock.
TEST(ProcessorAllocations, LockCountSeesAMutex) {
  std::mutex m;
  const std::uint64_t before = locks_taken();
  { std::lock_guard<std::mutex> hold(m); }
  EXPECT_EQ(locks_taken() - before, 1u);
}
#endif

}  // namespace
}  // namespace qor
