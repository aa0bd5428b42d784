#include "qor-processor/runtime_model.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <complex>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model-runner/analyzer_runner.hpp"
#include "model-runner/enhancement_runner.hpp"
#include "model-runner/enrollment_runner.hpp"
#include "model-runner/runner_test_support.hpp"
#include "model-runner/tse_enhancement_runner.hpp"
#include "model-runner/vad_runner.hpp"

namespace qor {
namespace {

using Kind = RuntimeModel::Kind;
using model_runner::LoadedModel;

std::unique_ptr<LoadedModel> load(const std::string& description, const std::string& name) {
  return model_runner::load_writer_model(description, "runtime_" + name + ".qormodel");
}

// The frame geometry of a built runtime model: bins, window frames, window values.
struct Geometry {
  std::uint64_t bins = 0;
  std::uint64_t frames = 0;
  std::uint64_t window = 0;
};

std::optional<Geometry> geometry(const RuntimeModel& runtime) {
  if (auto* r = dynamic_cast<model_runner::EnhancementRunner*>(runtime.enhancement())) {
    return Geometry{r->bins(), r->frames(), r->storage().window_len()};
  }
  if (auto* r = dynamic_cast<model_runner::TseEnhancementRunner*>(runtime.tse_enhancement())) {
    return Geometry{r->bins(), r->frames(), r->storage().window_len()};
  }
  if (auto* r = dynamic_cast<model_runner::VadRunner*>(runtime.vad())) {
    return Geometry{r->bins(), r->frames(), r->storage().window_len()};
  }
  if (auto* r = dynamic_cast<model_runner::AnalyzerRunner*>(runtime.analysis())) {
    return Geometry{r->bins(), r->window_frames(), r->storage().window_len()};
  }
  if (auto* r = dynamic_cast<model_runner::EnrollmentRunner*>(runtime.enrollment())) {
    return Geometry{r->bins(), r->frames(), r->storage().window_len()};
  }
  return std::nullopt;
}

// Runs a few frames through a built runner (an analysis over the whole window); a runner
// that was handed a network it cannot run would stop the process here.
void run_frames(RuntimeModel& runtime, std::uint64_t bins, std::uint64_t frames_per_analysis) {
  if (auto* a = runtime.analysis()) {
    const auto frames = model_runner::random_frames(frames_per_analysis, bins, 7);
    std::vector<std::complex<float>> flat;
    for (const auto& f : frames) flat.insert(flat.end(), f.begin(), f.end());
    (void)a->process(flat.data(), flat.size());
    return;
  }
  const auto frames = model_runner::random_frames(4, bins, 7);
  for (auto frame : frames) {
    if (auto* e = runtime.enhancement()) {
      (void)e->process(frame.data(), bins);
    } else if (auto* v = runtime.vad()) {
      (void)v->process(frame.data(), bins);
    } else if (auto* n = runtime.enrollment()) {
      (void)n->process(frame.data(), bins);
    }
  }
}

// --- the whole pairing matrix ----------------------------------------------------------------

struct Network {
  std::string name;
  std::string description;
};
const std::vector<Network> NETWORKS = {
    {"audio_insight_crnn", "audio_insight_crnn"},
    {"bypass", "bypass"},
    {"dfn", "dfn"},          // 17 bins
    {"dfn_vad", "dfn_vad"},  // 17 bins
    {"fast_enhancer", "fast_enhancer"},
    {"observability_unet", "observability_unet"},
    {"titanet", "titanet channels=16"},
};

const std::string STFT_32 = "--meta stft_config={'fft_size':32,'hop_size':16}";
struct Metadata {
  std::string name;
  std::string options;
};
const std::vector<Metadata> METADATA = {
    {"enhancement", "--metadata enhancement " + STFT_32},
    {"tse_enhancement", "--metadata tse_enhancement " + STFT_32},
    {"vad", "--metadata vad " + STFT_32},
    {"analysis", "--metadata analysis " + STFT_32},
    {"bypass", "--metadata bypass"},  // 481 bins
    {"enrollment", "--metadata enrollment " + STFT_32},
};

struct Outcome {
  Kind kind;
  Geometry geometry;
};

// The pairings that build today; every other cell is refused. The narrow speaker encoder
// of the matrix does not have the encoder's fixed shapes (the full-size one is below).
const std::map<std::pair<std::string, std::string>, Outcome> BUILT = {
    {{"enhancement", "bypass"}, {Kind::Enhancement, {17, 0, 1}}},
    {{"enhancement", "dfn"}, {Kind::Enhancement, {17, 3, 2 * 17 * 3}}},
    {{"enhancement", "fast_enhancer"}, {Kind::Enhancement, {17, 3, 2 * 17 * 3}}},
    {{"tse_enhancement", "dfn"}, {Kind::TseEnhancement, {17, 3, 2 * 17 * 3}}},
    {{"vad", "dfn_vad"}, {Kind::Vad, {17, 3, 2 * 17 * 3}}},
    {{"bypass", "bypass"}, {Kind::Enhancement, {481, 0, 1}}},
    // The analysis window: 17 bins x 32 frames of magnitudes.
    {{"analysis", "audio_insight_crnn"}, {Kind::Analysis, {17, 32, 17 * 32}}},
    {{"analysis", "observability_unet"}, {Kind::Analysis, {17, 32, 17 * 32}}},
    // bypass x dfn: 481 frame bins against a network built for 17: refused.
};

struct PairingCase {
  Metadata metadata;
  Network network;
  std::optional<Outcome> outcome;
};

std::vector<PairingCase> matrix() {
  std::vector<PairingCase> out;
  for (const auto& m : METADATA) {
    for (const auto& n : NETWORKS) {
      const auto built = BUILT.find({m.name, n.name});
      out.push_back(
          {m, n, built == BUILT.end() ? std::nullopt : std::optional<Outcome>(built->second)});
    }
  }
  // The full-size speaker encoder over enrollment blocks of 4 frames of 17 bins.
  out.push_back(
      {{"enrollment_block_4", "--metadata enrollment " + STFT_32 + " --meta block_frames=4"},
       {"titanet_full", "titanet bins=17 memory_plan=(0,16777216,16777216)"},
       Outcome{Kind::Enrollment, {17, 4, 2 * 17 * 4}}});
  // A Bypass-kind model whose DeepFilterNet was built for the bypass kind's 481 bins.
  out.push_back({{"bypass", "--metadata bypass"},
                 {"dfn_481_bins", "dfn fft_size=960 hop_size=480"},
                 Outcome{Kind::Enhancement, {481, 3, 2 * 481 * 3}}});
  // An analysis of N = 100 frames of 257 bins: no factor 2.
  out.push_back(
      {{"analysis_512",
        "--metadata analysis --meta stft_config={'fft_size':512} --meta window_frames=100"},
       {"audio_insight_crnn_any_bins", "audio_insight_crnn"},
       Outcome{Kind::Analysis, {257, 100, 257 * 100}}});
  // A detector over W = 20 frames of 161 bins.
  out.push_back({{"vad_320", "--metadata vad --meta stft_config={'fft_size':320,'hop_size':160}"},
                 {"dfn_vad_320", "dfn_vad fft_size=320 hop_size=160 filter_order=20"},
                 Outcome{Kind::Vad, {161, 20, 161 * 20 * 2}}});
  return out;
}

class Pairing : public ::testing::TestWithParam<PairingCase> {};

TEST_P(Pairing, BuildsItsRunnerOrIsRefused) {
  const PairingCase& c = GetParam();
  auto model = load(c.network.description + " " + c.metadata.options,
                    "pair_" + c.metadata.name + "_" + c.network.name);
  ASSERT_NE(model, nullptr);
  auto built = RuntimeModel::from_model(model->model);
  if (!c.outcome.has_value()) {
    ASSERT_FALSE(built.ok()) << "built a runner for a pairing that must be refused";
    EXPECT_NE(built.error().message, "");
    return;
  }
  ASSERT_TRUE(built.ok()) << built.error().message;
  RuntimeModel& runtime = built.value();
  const Kind kind = c.outcome->kind;
  EXPECT_EQ(runtime.kind(), kind);
  EXPECT_EQ(runtime.info().id(), "test-model");
  EXPECT_EQ(&runtime.info().metadata(), &model->model.metadata());
  EXPECT_EQ(runtime.enhancement() != nullptr,
            kind == Kind::Enhancement || kind == Kind::TseEnhancement);
  EXPECT_EQ(runtime.tse_enhancement() != nullptr, kind == Kind::TseEnhancement);
  EXPECT_EQ(runtime.vad() != nullptr, kind == Kind::Vad);
  EXPECT_EQ(runtime.analysis() != nullptr, kind == Kind::Analysis);
  EXPECT_EQ(runtime.enrollment() != nullptr, kind == Kind::Enrollment);
  if (kind == Kind::TseEnhancement) {
    EXPECT_FALSE(runtime.tse_enhancement()->voiceprint().has_value());
  }
  const auto g = geometry(runtime);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->bins, c.outcome->geometry.bins);
  EXPECT_EQ(g->frames, c.outcome->geometry.frames);
  EXPECT_EQ(g->window, c.outcome->geometry.window);
  run_frames(runtime, g->bins, g->frames);
}

INSTANTIATE_TEST_SUITE_P(EveryKindAndNetwork, Pairing, ::testing::ValuesIn(matrix()),
                         [](const auto& info) {
                           return info.param.metadata.name + "_x_" + info.param.network.name;
                         });

// --- bin counts ------------------------------------------------------------------------------

struct MismatchCase {
  std::string name;
  std::string description;
};

class BinMismatch : public ::testing::TestWithParam<MismatchCase> {};

// A network built for other bins than the frames the model's metadata makes would read
// or write outside its tensors on the audio thread: refused at construction.
TEST_P(BinMismatch, IsRefused) {
  auto model = load(GetParam().description, "bins_" + GetParam().name);
  ASSERT_NE(model, nullptr);
  auto built = RuntimeModel::from_model(model->model);
  ASSERT_FALSE(built.ok());
  EXPECT_NE(built.error().message.find("bins"), std::string::npos) << built.error().message;
}

const std::string STFT_64 = "--meta stft_config={'fft_size':64,'hop_size':32}";
INSTANTIATE_TEST_SUITE_P(
    Models, BinMismatch,
    ::testing::Values(
        MismatchCase{"enhancement_33_dfn_17", "dfn --metadata enhancement " + STFT_64},
        MismatchCase{"enhancement_481_dfn_17", "dfn --metadata enhancement"},
        MismatchCase{"bypass_481_dfn_17", "dfn vad=True --metadata bypass"},
        MismatchCase{"bypass_481_dfn_33", "dfn fft_size=64 hop_size=32 --metadata bypass"},
        MismatchCase{"tse_33_dfn_17", "dfn film=True --metadata tse_enhancement " + STFT_64},
        MismatchCase{"vad_33_dfn_vad_17", "dfn_vad --metadata vad " + STFT_64}),
    [](const auto& info) { return info.param.name; });

// --- independence ----------------------------------------------------------------------------

struct IndependenceCase {
  std::string name;
  std::string description;
};

class TwoRuntimeModels : public ::testing::TestWithParam<IndependenceCase> {};

// Two runtime models from one decoded model share only the weights: feeding one other
// frames in between does not change what the other computes.
TEST_P(TwoRuntimeModels, KeepSeparateWindowsAndState) {
  auto model = load(GetParam().description, "independent_" + GetParam().name);
  ASSERT_NE(model, nullptr);
  auto a = RuntimeModel::from_model(model->model);
  auto b = RuntimeModel::from_model(model->model);
  auto alone = RuntimeModel::from_model(model->model);
  ASSERT_TRUE(a.ok() && b.ok() && alone.ok());
  const std::uint64_t bins = geometry(a.value())->bins;
  const auto frames = model_runner::random_frames(12, bins, 11);
  const auto other = model_runner::random_frames(12, bins, 12);

  // One step of a runtime model: its output frame, and its probability (or NaN).
  auto step = [&](RuntimeModel& r, std::vector<std::complex<float>> frame) {
    float p = std::numeric_limits<float>::quiet_NaN();
    if (auto* e = r.enhancement()) {
      p = e->process(frame.data(), bins).value_or(p);
    } else {
      p = r.vad()->process(frame.data(), bins);
    }
    frame.push_back({p, 0.0f});
    return frame;
  };
  std::vector<std::vector<std::complex<float>>> interleaved, single;
  for (std::size_t t = 0; t < frames.size(); ++t) {
    interleaved.push_back(step(a.value(), frames[t]));
    (void)step(b.value(), other[t]);
  }
  for (const auto& f : frames) single.push_back(step(alone.value(), f));

  for (std::size_t t = 0; t < frames.size(); ++t) {
    for (std::size_t i = 0; i < single[t].size(); ++i) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(interleaved[t][i]),
                std::bit_cast<std::uint64_t>(single[t][i]))
          << "frame " << t << " value " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, TwoRuntimeModels,
                         ::testing::Values(IndependenceCase{"dfn_with_vad_head", "dfn vad=True"},
                                           IndependenceCase{"detector", "dfn_vad"}),
                         [](const auto& info) { return info.param.name; });

// The decoded model is only read while runners are built from it, so several threads may
// build from one model at once; each result runs as one built alone does.
TEST(RuntimeModelThreaded, BuildFromOneModelAtOnce) {
  auto model = load("dfn vad=True", "threads");
  ASSERT_NE(model, nullptr);
  const std::uint64_t bins = 17;
  const auto frames = model_runner::random_frames(6, bins, 21);
  auto run = [&](RuntimeModel& r) {
    std::vector<std::complex<float>> out;
    for (auto frame : frames) {
      (void)r.enhancement()->process(frame.data(), bins);
      out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
  };
  auto reference = RuntimeModel::from_model(model->model);
  ASSERT_TRUE(reference.ok());
  const auto expected = run(reference.value());

  constexpr int THREADS = 4;
  std::vector<std::vector<std::complex<float>>> outputs(THREADS);
  std::vector<char> built(THREADS, 0);  // not vector<bool>: one byte per thread
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      auto r = RuntimeModel::from_model(model->model);
      built[t] = r.ok();
      if (r.ok()) outputs[t] = run(r.value());
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < THREADS; ++t) {
    ASSERT_TRUE(built[t]) << "thread " << t;
    ASSERT_EQ(outputs[t].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(outputs[t][i]),
                std::bit_cast<std::uint64_t>(expected[i]))
          << "thread " << t << " value " << i;
    }
  }
}

}  // namespace
}  // namespace qor
