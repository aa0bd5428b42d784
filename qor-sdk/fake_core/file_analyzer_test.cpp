// Whole-buffer analysis over the counting fake: the windows and the blocks fed to the
// collector against the NumPy reference, zero-copy full blocks, and failures.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "qor-sdk/fake_core/fake_core.hpp"
#include "qor-sdk/file_analyzer.hpp"
#include "testing/support/support.hpp"

namespace qor_sdk {
namespace {

using fake_core::count_of;
using fake_core::state;
using Kind = QorError::Kind;

// One audio length with its settings. The name doubles as the directory for the files exchanged
// with the reference, so it has to be unique and valid as a path. A step of nullopt is handed on
// as it is and means windows laid back to back.
struct WindowCase {
  std::string name;
  std::uint32_t rate;
  std::size_t block;
  std::size_t length;
  std::optional<std::size_t> step;
};

// Five seconds of samples; the same length gives 80000 at 16000 Hz and 110250 at 22050 Hz.
constexpr std::size_t W8K = 40000;  // the window at 8000 Hz

// The lengths sit on both sides of the boundaries. With step 7001, a second window would end at
// sample 47001: one past the end for a length of W8K + 7000, and exactly at the end for W8K +
// 7001.
const std::vector<WindowCase>& window_cases() {
  static const std::vector<WindowCase> cases = {
      {"empty", 8000, 160, 0, std::nullopt},
      {"shorter_than_window", 8000, 160, 1000, std::nullopt},
      {"one_window", 8000, 160, W8K, std::nullopt},
      {"back_to_back_with_tail", 8000, 160, 3 * W8K + 777, std::nullopt},
      {"step_divides_window", 8000, 160, W8K + 25000, 10000},
      {"window_plus_step_minus_one", 8000, 160, W8K + 7000, 7001},
      {"window_plus_step", 8000, 160, W8K + 7001, 7001},
      {"step_beyond_window", 8000, 160, 150000, 50000},
      {"step_of_one", 8000, 160, W8K + 3, 1},
      {"block_beyond_window", 8000, 50000, 2 * W8K + 10, 30000},
      // 502 blocks of 220 per 110250-sample window: the last reads 190 samples past it.
      {"block_not_dividing_window", 22050, 220, 2 * 110250 + 5, std::nullopt},
      {"block_not_dividing_short_audio", 22050, 220, 110250 - 100, 60000},
  };
  return cases;
}

class FileAnalysis : public ::testing::Test {
 protected:
  // The fake's State is shared by the whole process, so without this a test would inherit the
  // faults and counts of the one before.
  void SetUp() override { fake_core::reset(); }
  static Model model() { return std::move(Model::from_file("fake.qormodel")).value(); }
  static FileAnalyzer file_analyzer(const Model& m) {
    return std::move(FileAnalyzer::create(m)).value();
  }
};

// Works in two passes: the first writes the inputs of all cases, so that Python starts only once,
// and the second replays each case against the files the reference wrote.
TEST_F(FileAnalysis, WindowsAndFedBlocksMatchTheReference) {
  const std::string root = testing_support::fresh_dir("qor_sdk_file_analysis");
  std::mt19937 rng(static_cast<std::uint32_t>(testing_support::test_seed()));
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<std::vector<float>> audios;
  for (const WindowCase& c : window_cases()) {
    std::vector<float> audio(c.length);
    for (float& x : audio) x = dist(rng);
    const std::string dir = root + "/" + c.name;
    std::filesystem::create_directories(dir);
    testing_support::save_npy(dir + "/audio.npy", {audio.size()}, audio.data());
    // Floats hold these integers exactly, since the largest is 60000 and whole numbers are exact
    // up to 2^24. A negative step tells the reference that none was given.
    const float params[3] = {static_cast<float>(c.rate),
                             c.step ? static_cast<float>(*c.step) : -1.0f,
                             static_cast<float>(c.block)};
    testing_support::save_npy(dir + "/params.npy", {3}, params);
    audios.push_back(std::move(audio));
  }
  // Fatal, because the loop below loads files that exist only if the script succeeded.
  ASSERT_EQ(testing_support::run_python("qor-sdk/file_analyzer_ref.py", {root}), 0);

  for (std::size_t i = 0; i < window_cases().size(); ++i) {
    const WindowCase& c = window_cases()[i];
    SCOPED_TRACE(c.name);
    const std::vector<float>& audio = audios[i];
    const auto starts = testing_support::load_npy(root + "/" + c.name + "/starts.npy");
    const auto fed = testing_support::load_npy(root + "/" + c.name + "/fed.npy");

    const auto plan = plan_windows(audio.size(), c.rate, c.step);
    ASSERT_TRUE(plan.ok());
    // The counts have to agree before the loop below asks the plan for window w.
    ASSERT_EQ(plan.value().count, starts.size());
    for (std::size_t w = 0; w < starts.size(); ++w) {
      EXPECT_EQ(plan.value().start(w), static_cast<std::uint64_t>(starts.data[w])) << w;
    }

    // The reset comes first because it restores block_size to 160. It also restarts the analysis
    // counter, which the order check below relies on.
    fake_core::reset();
    state().block_size = c.block;
    Model m = model();
    FileAnalyzer analyzer = file_analyzer(m);
    const auto results = analyzer.analyze(audio, c.rate, c.step);
    ASSERT_TRUE(results.ok()) << kind_name(results.error().kind());
    ASSERT_EQ(results.value().size(), starts.size());
    for (std::size_t w = 0; w < results.value().size(); ++w) {
      // The fake scores its n-th analysis n, so result w carrying the score w shows that the
      // results follow window order.
      EXPECT_EQ(results.value()[w].risk_score, static_cast<float>(w)) << "window order";
    }
    // A single entry means that the collector was initialized once for the whole analysis, not
    // once per window.
    EXPECT_EQ(state().collector_rates, std::vector<std::uint32_t>{c.rate});
    EXPECT_EQ(count_of("qor_analyzer_reset"), static_cast<int>(starts.size()));

    // A row of `fed` holds whole blocks, so it can be longer than the window: 110440 samples in
    // blocks of 220 make 502 blocks for a window of 110250.
    const std::size_t per_window = fed.shape[1] / c.block;
    ASSERT_EQ(state().buffers.size(), starts.size() * per_window);
    for (std::size_t b = 0; b < state().buffers.size(); ++b) {
      const fake_core::BufferCall& call = state().buffers[b];
      ASSERT_EQ(call.samples.size(), c.block) << "block " << b;
      const float* want = fed.data.data() + b * c.block;  // windows are rows of fed
      EXPECT_TRUE(std::equal(call.samples.begin(), call.samples.end(), want)) << "block " << b;
      // Blocks wholly inside the audio are the caller's samples themselves.
      const std::size_t first =
          static_cast<std::size_t>(starts.data[b / per_window]) + (b % per_window) * c.block;
      // With 502 blocks per window, block 503 is block 1 of window 1 and begins 220 samples after
      // that window's start. The limit is the end of the audio, not of the window, and a block
      // ending exactly there still counts as inside.
      if (first + c.block <= audio.size()) {
        EXPECT_EQ(call.data, audio.data() + first) << "block " << b << " was copied";
      } else {
        EXPECT_TRUE(call.data < audio.data() || call.data >= audio.data() + audio.size())
            << "block " << b << " reaching past the audio was not assembled apart";
      }
    }
  }
}

TEST_F(FileAnalysis, ZeroRateStepOrBlockSizeFailBeforeTheCollector) {
  Model m = model();
  FileAnalyzer analyzer = file_analyzer(m);
  const std::vector<float> audio(1000, 0.5f);
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::optional<std::size_t> step;
    std::size_t block;
    int block_queries;
  };
  for (const Case& c :
       {Case{"rate_0", 0, std::nullopt, 160, 0}, Case{"step_0", 16000, 0, 160, 0},
        Case{"rate_0_step_0", 0, 0, 160, 0}, Case{"block_0", 16000, std::nullopt, 0, 1}}) {
    // Clears only the log, so that the creation of the model and the analyzer is not counted
    // below.
    state().calls.clear();
    state().block_size = c.block;
    const auto r = analyzer.analyze(audio, c.rate, c.step);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), QorError(Kind::AudioConfigUnsupported)) << c.name;
    // The total has to equal the number of block size queries, so no other core call was made. A
    // zero rate or step is refused without asking; a zero block size is known only after one
    // query.
    EXPECT_EQ(static_cast<int>(state().calls.size()), c.block_queries) << c.name;
    EXPECT_EQ(count_of("qor_model_get_optimal_block_size"), c.block_queries) << c.name;
  }
}

TEST_F(FileAnalysis, AFailureInAnyWindowDiscardsEveryResult) {
  Model m = model();
  FileAnalyzer analyzer = file_analyzer(m);
  const std::vector<float> audio(3 * 80000, 0.25f);  // three windows at 16000 Hz
  struct Case {
    const char* function;
    int call;  // counted over the whole analysis
    std::uint32_t code;
    Kind kind;
  };
  // The call numbers place each fault in a window. There are 80000 / 160 = 500 blocks per window,
  // so buffer call 500 + 123 is block 123 of the second window, and analysis call 2 belongs to the
  // last one.
  for (const Case& c : {Case{"qor_collector_initialize", 0, 4, Kind::AudioConfigUnsupported},
                        Case{"qor_analyzer_reset", 1, 7, Kind::Internal},
                        Case{"qor_collector_buffer", 500 + 123, 5, Kind::AudioConfigMismatch},
                        Case{"qor_analyzer_analyze_buffered", 2, 7, Kind::Internal},
                        Case{"qor_analyzer_analyze_buffered", 1, 42, Kind::Unknown}}) {
    state().faults = {{c.function, c.call, c.code}};
    // Faults are matched against these counts, so without the clear the numbers would continue
    // from the previous case and miss the planned call.
    state().call_counts.clear();
    state().buffers.clear();
    const auto r = analyzer.analyze(audio, 16000, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.function;
    EXPECT_EQ(r.error().kind(), c.kind) << c.function;
    EXPECT_EQ(r.error().code(), c.code) << c.function;
    // Nothing after the failing call.
    EXPECT_EQ(state().call_counts[c.function], c.call + 1) << c.function;
  }
  // The file analyzer stays usable, and each call starts afresh.
  state().faults.clear();
  state().collector_rates.clear();
  // The failed runs had already completed some analyses, and the first score is expected to be 0
  // again.
  state().analyses = 0;
  const auto r = analyzer.analyze(audio, 16000, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().size(), 3u);
  EXPECT_EQ(r.value()[0].risk_score, 0.0f);
  EXPECT_EQ(state().collector_rates, std::vector<std::uint32_t>{16000});
}

// Locals are destroyed in reverse order, so `moved` goes first, then the moved-from `analyzer`,
// then the model. The fake logs even null destroys, so the exact list also shows that the
// moved-from object makes no destroy call.
TEST_F(FileAnalysis, ReleasesTheCollectorBeforeTheAnalyzer) {
  {
    Model m = model();
    FileAnalyzer analyzer = file_analyzer(m);
    FileAnalyzer moved = std::move(analyzer);
    // Drops the creation calls from the log while keeping `created`, which released_once() needs.
    state().calls.clear();
  }
  const std::vector<std::string> want = {"qor_collector_destroy", "qor_analyzer_destroy",
                                         "qor_model_destroy"};
  EXPECT_EQ(state().calls, want);
  EXPECT_TRUE(fake_core::released_once());
}

TEST_F(FileAnalysis, CreationFailsWithThePairError) {
  Model m = model();
  // Planned after the model exists. It matches every pair creation, and the error has to come out
  // of FileAnalyzer::create unchanged.
  state().faults = {{"qor_analyzer_pair_create", -1, 105}};
  const auto made = FileAnalyzer::create(m);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), QorError(Kind::ModelTypeUnsupported));
}

}  // namespace
}  // namespace qor_sdk
