// The whole enhancer, frame by frame over a rolling window, against the PyTorch
// reference running the same writer-made model file.

#include "morvex/custom_layers/dfn/deep_filter_net.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "morvex/custom_layers/common/reference_test_util.hpp"
#include "qormodel/model.hpp"
#include "testing/support/alloc_counter.hpp"
#include "testing/support/model_files.hpp"

namespace {

using morvex::ArenaMemory;
using morvex::TensorMut;

// Region sizes of 65536, 1048576 and 4194304, shared by the tests below. A larger network added to
// the table has to fit its states, temporaries and outputs in them.
constexpr morvex::RegionSizes kRegions{1 << 16, 1 << 20, 1 << 22};

// Splits on whitespace alone, so a setting such as vad={'extra_blocks':3} or input_kernel=(2,5)
// stays one word as long as it is written without spaces.
std::vector<std::string> split(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A writer model decoded in place, with the network built over it.
struct Built {
  // The member order matters: members are destroyed in reverse, so the network goes first, then
  // the model whose tensors it reads, and last the bytes the model was decoded from.
  testing_support::AlignedBuffer bytes;
  std::optional<qormodel::Model> model;
  std::optional<dfn::DeepFilterNet> net;
  const qormodel::ModelNetwork::Dfn* record = nullptr;
};

// Uses EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value.
// On a failure it returns early with net empty, so each caller must check net.has_value() before
// using it.
Built build(const std::string& settings, const std::string& file) {
  Built b;
  b.bytes = testing_support::make_model("dfn " + settings, file);
  auto model = qormodel::Model::from_slice(b.bytes.data(), b.bytes.size());
  EXPECT_TRUE(model.ok());
  if (!model.ok()) return b;
  b.model.emplace(std::move(model).value());
  b.record = b.model->network().dfn();
  EXPECT_NE(b.record, nullptr);
  if (!b.record) return b;
  auto net = dfn::DeepFilterNet::create(b.record->config, b.record->params);
  EXPECT_TRUE(net.ok()) << (net.ok() ? "" : net.error().message);
  if (net.ok()) b.net.emplace(std::move(net).value());
  return b;
}

using dfn_test::rolling_windows;

// One row of the parameter table. The same settings string goes to the model writer and to the
// Python reference, so both sides describe one network.
struct NetCase {
  const char* name;
  const char* settings;  // the writer's description after the family
  bool speaker;          // hand a speaker embedding to every call
  std::uint64_t frames;
  int reset_at;  // -1: never
};

class DeepFilterNetReference : public ::testing::TestWithParam<NetCase> {};

// Saves the windows, lets the reference process the whole sequence in one run, then feeds the same
// windows to the network one call at a time. The recurrent state carries over between calls, so an
// error in it shows up as a growing difference in later frames.
TEST_P(DeepFilterNetReference, MatchesFrameByFrame) {
  const NetCase& c = GetParam();
  const std::string file = std::string("dfn_net_") + c.name + ".qormodel";
  Built b = build(c.settings, file);
  ASSERT_TRUE(b.net.has_value());
  dfn::DeepFilterNet& net = *b.net;
  const std::uint64_t F = net.bins(), O = net.window_frames();
  const std::uint64_t seed = testing_support::test_seed();
  std::vector<float> windows = rolling_windows(c.frames, F, O, seed);
  // embedding_size() is 0 without FiLM; one element is kept then so that the buffer is never
  // empty.
  std::vector<float> speaker(net.embedding_size() ? net.embedding_size() : 1);
  // A different seed from the one given to the windows.
  std::mt19937_64 rng(seed + 1);
  std::normal_distribution<float> n(0.0f, 1.0f);
  for (auto& v : speaker) v = n(rng);

  const std::string dir = testing_support::fresh_dir(std::string("dfn_net_") + c.name);
  testing_support::save_npy(dir + "/windows.npy", {c.frames, 2, F, O}, windows.data());
  std::vector<std::string> args{"run", testing_support::model_dir() + "/" + file,
                                dir + "/windows.npy", dir};
  if (c.speaker) {
    testing_support::save_npy(dir + "/speaker.npy", {1, speaker.size()}, speaker.data());
    args.insert(args.end(), {"--speaker", dir + "/speaker.npy"});
  }
  if (c.reset_at >= 0) args.insert(args.end(), {"--reset-at", std::to_string(c.reset_at)});
  // The "--" separates the options of the reference script from the network description, which
  // repeats the words given to the model writer.
  args.push_back("--");
  args.push_back("dfn");
  for (auto& s : split(c.settings)) args.push_back(s);
  ASSERT_EQ(testing_support::run_python("testing/reference/dfn_ref.py", args), 0);
  auto want = testing_support::load_npy(dir + "/out.npy");
  // The reference drops the last axis of length 1, so frame k starts at k * 2 * F in its output.
  ASSERT_EQ(want.shape, (std::vector<std::size_t>{c.frames, 2, F}));
  testing_support::NpyArray want_vad;
  if (net.has_vad()) want_vad = testing_support::load_npy(dir + "/vad.npy");

  ArenaMemory mem(kRegions);
  double worst = 0, worst_vad = 0;
  for (std::uint64_t k = 0; k < c.frames; ++k) {
    // The reset comes before the frame is run, so frame reset_at is the first to see zeroed
    // states. The cast keeps the comparison signed: k is never negative, so -1 matches no frame.
    if (static_cast<int>(k) == c.reset_at) net.reset();
    // Each window holds 2 * F * O floats, and window k follows directly after window k - 1.
    float* w = windows.data() + k * 2 * F * O;
    // Stays an absent tensor when the case has no speaker, which also covers a FiLM network run
    // without an embedding.
    TensorMut spk;
    if (c.speaker) spk = TensorMut::from_slice(speaker.data(), speaker.size(), {1, speaker.size()});
    auto out = net.forward(mem.context(), TensorMut::from_slice(w, 2 * F * O, {1, 2, F, O}),
                           std::move(spk));
    ASSERT_EQ(dfn_test::shape_of(out.spectrum), (std::vector<std::size_t>{1, 2, F, 1}));
    for (std::uint64_t i = 0; i < 2 * F; ++i) {
      const double g = out.spectrum.data()[i], e = want.data[k * 2 * F + i];
      // Dividing by 1 + |e| makes the error absolute near zero and relative for large values: e =
      // 0 with g = 0.0001 gives 0.0001, and e = 3 with g = 3.0004 gives 0.0001 too. A NaN is
      // mapped to 1e30 because std::max(worst, NaN) would return worst and hide it.
      worst = std::max(worst, std::isnan(g) ? 1e30 : std::abs(g - e) / (1.0 + std::abs(e)));
    }
    ASSERT_EQ(out.vad.has_value(), net.has_vad());
    if (net.has_vad()) {
      ASSERT_EQ(dfn_test::shape_of(out.vad), (std::vector<std::size_t>{1, 1}));
      const double g = out.vad.data()[0], e = want_vad.data[k];
      // These bounds also catch a NaN, which std::max below would drop.
      EXPECT_GE(g, 0.0);
      EXPECT_LE(g, 1.0);
      worst_vad = std::max(worst_vad, std::abs(g - e));
    }
    // The frames inside the silent run give exact zeros.
    bool silent = true;
    // The whole window has to be zero, not just the enhanced frame, since neighbouring frames feed
    // the filter. One non-zero value exempts the window from the exact check.
    for (std::uint64_t i = 0; i < 2 * F * O; ++i) silent = silent && w[i] == 0.0f;
    if (silent) {
      for (std::uint64_t i = 0; i < 2 * F; ++i) ASSERT_EQ(out.spectrum.data()[i], 0.0f);
    }
  }
  EXPECT_LT(worst, 2e-4) << "largest relative difference from the reference";
  EXPECT_LT(worst_vad, 2e-5);
  // The outputs of each call are destroyed at the end of its iteration, so anything still in use
  // here is a tensor that was not given back.
  EXPECT_EQ(mem.context().stack.used(), 0u);
  EXPECT_EQ(mem.context().heap.used(), 0u);
}

// The names become test names, file names and directory names, so they must be unique and use only
// letters, digits and underscores. In lookahead_window the enhanced frame is 6 - 3 - 1 = 2, and
// reset_midway compares 30 frames before the reset and 20 after it.
INSTANTIATE_TEST_SUITE_P(
    Models, DeepFilterNetReference,
    ::testing::Values(
        NetCase{"separable", "seed=3", false, 60, -1},
        NetCase{"plain_with_vad", "seed=4 separable=False vad=True", false, 60, -1},
        NetCase{"film", "seed=5 film=True", true, 60, -1},
        NetCase{"film_vad_without_speaker", "seed=6 film=True vad={'extra_blocks':3}", false, 55, -1},
        // Window of 6 taps with 3 frames of filter lookahead, encoder reading frames 2 and 3.
        NetCase{"lookahead_window",
                "seed=7 filter_order=6 filter_lookahead=3 conv_lookahead=1 input_kernel=(2,5) "
                "conv_kernel=(2,3) erb_bands=16 df_bins=8 conv_channels=8 hidden_size=24 "
                "linear_groups=4 fft_size=64 hop_size=32 erb_activation=6 df_activation=6 "
                "conv_bias=True encoder_gru_layers=2",
                false, 50, -1},
        NetCase{"reset_midway", "seed=8 vad=True", false, 50, 30},
        // The sizes of the benchmark: 481 bins, 64 channels, hidden size 256, 8 groups.
        NetCase{"full_size",
                "seed=13 fft_size=960 hop_size=480 erb_bands=32 df_bins=96 filter_order=5 "
                "filter_lookahead=2 conv_lookahead=2 input_kernel=(3,3) conv_kernel=(1,3) "
                "conv_channels=64 hidden_size=256 linear_groups=8 vad=True",
                false, 50, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeepFilterNet, ResetGivesTheFirstPassAgainAndForwardAllocatesNothing) {
  Built b = build("seed=9 vad=True film=True", "dfn_reset.qormodel");
  ASSERT_TRUE(b.net.has_value());
  dfn::DeepFilterNet& net = *b.net;
  const std::uint64_t F = net.bins(), O = net.window_frames();
  std::vector<float> windows = rolling_windows(20, F, O, 11);
  std::vector<float> speaker(net.embedding_size(), 0.5f);
  ArenaMemory mem(kRegions);
  // The output tensors are dropped when the lambda returns, so repeated runs reuse the same arena
  // space. Pass keep to copy the spectrum out first.
  auto run = [&](std::uint64_t k, std::vector<float>* keep) {
    auto out = net.forward(mem.context(),
                           TensorMut::from_slice(windows.data() + k * 2 * F * O, 2 * F * O, {1, 2, F, O}),
                           TensorMut::from_slice(speaker.data(), speaker.size(), {1, speaker.size()}));
    if (keep) keep->assign(out.spectrum.data(), out.spectrum.data() + 2 * F);
  };
  std::vector<float> first, again;
  run(0, &first);
  // Advances the recurrent states through 19 more frames, so that the reset has something to
  // clear.
  for (std::uint64_t k = 1; k < 20; ++k) run(k, nullptr);
  // Taken after the states exist, so a reset that created them anew would raise this figure.
  const std::uint64_t bump = mem.context().bump.used();
  net.reset();
  run(0, &again);
  // Compared exactly, without a tolerance: the same input from the same zero state must repeat the
  // same arithmetic.
  EXPECT_EQ(first, again);
  EXPECT_EQ(mem.context().bump.used(), bump) << "reset zeroes the states in place";

  testing_support::AllocationCounter counter;
  // Goes through the 20 windows ten times. Passing nullptr matters, since copying into a vector
  // could itself allocate and be counted.
  for (int i = 0; i < 200; ++i) run(static_cast<std::uint64_t>(i % 20), nullptr);
  EXPECT_EQ(counter.count(), 0u);
}

// Windows and embeddings come from the runners, never from a model: a wrong one is a
// broken invariant.
TEST(DeepFilterNetDeath, CallerShapesThatDoNotFitTheNetwork) {
  Built b = build("seed=12 film=True", "dfn_death.qormodel");
  ASSERT_TRUE(b.net.has_value());
  dfn::DeepFilterNet& net = *b.net;
  const std::uint64_t F = net.bins(), O = net.window_frames();
  // Sized for one extra bin and one extra frame, so it holds at least as many values as each shape
  // in the table needs.
  std::vector<float> window(2 * (F + 1) * (O + 1));
  std::vector<float> speaker(net.embedding_size() + 1);
  ArenaMemory mem(kRegions);
  struct Row {
    const char* name;
    std::array<std::uint64_t, 4> window;
    std::uint64_t speaker;
  };
  const Row rows[] = {{"bins", {1, 2, F + 1, O}, 0},
                      {"frames", {1, 2, F, O - 1}, 0},
                      {"planes", {1, 1, F, O}, 0},
                      {"speaker_size", {1, 2, F, O}, net.embedding_size() + 1}};
  // Each row departs from a fitting call in a single dimension, and a speaker size of 0 passes no
  // embedding. EXPECT_DEATH runs its statement in a child process, so the network and arena here
  // are unchanged for the next row.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_DEATH(
        {
          TensorMut spk;
          if (r.speaker) spk = TensorMut::from_slice(speaker.data(), r.speaker, {1, r.speaker});
          net.forward(mem.context(), TensorMut::from_slice(window.data(), window.size(), morvex::Dims(r.window)),
                      std::move(spk));
        },
        "check failed");
  }
}

// The two input frames shrink to one under the time kernel of 2. The 16 ERB bands stay 16, then
// halve to 8 and 4 at the stages of stride 2, and stay 4 at the last stage.
TEST(Encoder, ShapesForTheUsualSizesAndSkipsDependOnlyOnTheCurrentFrames) {
  Built b = build("seed=10 input_kernel=(2,5) conv_kernel=(1,3) erb_bands=16 df_bins=32 "
                  "conv_channels=8 hidden_size=16 fft_size=64 hop_size=32",
                  "dfn_encoder_shapes.qormodel");
  ASSERT_TRUE(b.net.has_value());
  dfn::Encoder& enc = b.net->encoder();
  dfn_test::TensorPool pool(2);
  morvex::Tensor erb = pool.random({1, 1, 2, 16});
  morvex::Tensor cplx = pool.random({1, 2, 2, 32});
  // Wraps the same storage as a mutable tensor without copying it. The const_cast relies on the
  // encoder leaving its inputs unchanged, and the second call below needs them intact.
  auto mut = [](const morvex::Tensor& t) {
    return TensorMut::from_raw_parts(const_cast<float*>(t.data()), t.len(), 4, t.shape(), t.strides());
  };
  ArenaMemory mem(kRegions);
  TensorMut e = mut(erb), c = mut(cplx);
  auto first = enc.forward(mem.context(), e, c);
  using S = std::vector<std::size_t>;
  EXPECT_EQ(dfn_test::shape_of(first.e0), (S{1, 8, 1, 16}));
  EXPECT_EQ(dfn_test::shape_of(first.e1), (S{1, 8, 1, 8}));
  EXPECT_EQ(dfn_test::shape_of(first.e2), (S{1, 8, 1, 4}));
  EXPECT_EQ(dfn_test::shape_of(first.e3), (S{1, 8, 1, 4}));
  EXPECT_EQ(dfn_test::shape_of(first.c0), (S{1, 8, 1, 32}));
  EXPECT_EQ(dfn_test::shape_of(first.emb), (S{1, 1, 16}));
  auto second = enc.forward(mem.context(), e, c);
  // The convolution blocks keep no history, so equal inputs give equal skips; only the embedding
  // has passed through the GRU and may differ.
  for (auto [a, z] : {std::pair{&first.e0, &second.e0}, {&first.e3, &second.e3}, {&first.c0, &second.c0}})
    EXPECT_EQ(dfn_test::elements(*a), dfn_test::elements(*z));
  EXPECT_NE(dfn_test::elements(first.emb), dfn_test::elements(second.emb)) << "the state advanced";
}

}  // namespace
