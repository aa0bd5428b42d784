/*
 * Tests the voice-activity runner through its public interface, on models produced from a
 * description line. One suite compares the probabilities with a reference run and then reads the
 * window back. The others check that a reset or a neighbouring runner leaves no trace in the
 * results, that processing allocates nothing, and that unsuitable models are refused at creation
 * with the expected message.
 */
#include "model-runner/vad_runner.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "model-runner/runner_test_support.hpp"
#include "testing/support/alloc_counter.hpp"

namespace model_runner {
namespace {

struct VadCase {
  // Also becomes the GoogleTest parameter name, so it must be unique in the suite and hold just
  // letters, digits and underscores.
  std::string name;
  std::string description;
  std::uint64_t frames;  // of the rolling window
};

class VadReference : public ::testing::TestWithParam<VadCase> {};

TEST_P(VadReference, MatchesTheReferenceFrameByFrameAndLeavesTheFrameAlone) {
  const VadCase& c = GetParam();
  const std::uint64_t bins = 17;
  const Frames frames = random_frames(60, bins, testing_support::test_seed());
  ReferenceRun ref = run_reference("vad", "vad_" + c.name, frames, {}, c.description);
  ASSERT_NE(ref.model, nullptr);
  const auto prob = testing_support::load_npy(ref.dir + "/prob.npy");
  // One probability per frame, or the loop below would index past the end of the reference.
  ASSERT_EQ(prob.size(), frames.size());

  auto made = VadRunner::create(ref.model->model);
  ASSERT_TRUE(made.ok()) << made.error().message;
  VadRunner& runner = *made.value();
  ASSERT_EQ(runner.bins(), bins);
  ASSERT_EQ(runner.frames(), c.frames);
  for (std::uint64_t t = 0; t < frames.size(); ++t) {
    // A copy on purpose: the runner gets the copy, and comparing it with frames[t] afterwards
    // shows whether process() wrote to its input. With a reference the frame would be compared
    // with itself.
    const auto frame = frames[t];
    const float p = runner.process(frame.data(), frame.size());
    // The reference comes from another implementation, so a small tolerance is allowed here, while
    // the tests that compare runner with runner demand exact equality.
    ASSERT_NEAR(p, prob.data[t], 1e-5f) << "frame " << t;
    ASSERT_EQ(frame, frames[t]) << "frame " << t;
  }

  // The window holds the last `frames` frames as given, unscaled, newest last.
  const float* w = runner.storage().window();
  // All real parts come first, bin by bin, then all imaginary parts in the same order. With 17
  // bins and 3 frames, bin 2 of window frame 1 has its real part at 2 * 3 + 1 = 7 and its
  // imaginary part at 17 * 3 + 7 = 58, and both come from input frame 60 - 3 + 1 = 58.
  for (std::uint64_t i = 0; i < bins; ++i) {
    for (std::uint64_t k = 0; k < c.frames; ++k) {
      const auto& v = frames[frames.size() - c.frames + k][i];
      ASSERT_EQ(w[i * c.frames + k], v.real()) << "bin " << i << " frame " << k;
      ASSERT_EQ(w[bins * c.frames + i * c.frames + k], v.imag()) << "bin " << i << " frame " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Models, VadReference,
    ::testing::Values(
        // The slice is the whole window of 3 frames.
        VadCase{"slice_ends_at_the_newest_frame", "dfn_vad seed=2", 3},
        // Frames 1 and 2 of 5 reach the network; the newest two only delay the decision.
        VadCase{"lookahead_delays",
                "dfn_vad filter_order=5 filter_lookahead=2 conv_lookahead=0 input_kernel=(2,3) "
                "vad={'extra_blocks':2} seed=3",
                5}),
    [](const auto& info) { return info.param.name; });

// Does not reset the runner first, so the output depends on what the runner has already seen; the
// reset test relies on that.
std::vector<float> run_frames(VadRunner& runner, const Frames& frames) {
  std::vector<float> out;
  for (const auto& f : frames) out.push_back(runner.process(f.data(), f.size()));
  return out;
}

TEST(VadRunner, ResetAndASecondRunnerRepeatAFreshRunnerExactly) {
  auto m = load_writer_model("dfn_vad seed=4", "vad_reset.qormodel");
  ASSERT_NE(m, nullptr);
  const Frames s = random_frames(20, 17, testing_support::test_seed() + 1);
  const Frames other = random_frames(20, 17, testing_support::test_seed() + 2);
  auto fresh = VadRunner::create(m->model);
  ASSERT_TRUE(fresh.ok());
  const std::vector<float> expected = run_frames(*fresh.value(), s);

  auto a = VadRunner::create(m->model);
  auto b = VadRunner::create(m->model);
  ASSERT_TRUE(a.ok() && b.ok());
  std::vector<float> got;
  // The two runners take turns on different input, so state shared between them would show up as a
  // difference from the run made alone.
  for (std::size_t t = 0; t < s.size(); ++t) {
    got.push_back(a.value()->process(s[t].data(), s[t].size()));
    (void)b.value()->process(other[t].data(), other[t].size());
  }
  EXPECT_EQ(got, expected);
  // By now the runner has seen 20 frames. Repeating the fresh run exactly needs both the window
  // and the network's state to be cleared.
  a.value()->reset();
  EXPECT_EQ(run_frames(*a.value(), s), expected);
}

TEST(VadRunner, ProcessAndResetAllocateNothing) {
  auto m = load_writer_model("dfn_vad seed=5", "vad_alloc.qormodel");
  ASSERT_NE(m, nullptr);
  auto made = VadRunner::create(m->model);
  ASSERT_TRUE(made.ok());
  const Frames frames = random_frames(16, 17, testing_support::test_seed());
  // Counting starts after the model, the runner and the frames exist, so their allocations stay
  // out of the result.
  testing_support::AllocationCounter allocations;
  for (int n = 0; n < 10000; ++n) {
    const auto& f = frames[n % frames.size()];
    (void)made.value()->process(f.data(), f.size());
    // Resets after calls 1000, 2000 and so on, ten in total, so that reset() and the first frames
    // after it are counted too.
    if (n % 1000 == 999) made.value()->reset();
  }
  EXPECT_EQ(allocations.count(), 0u);
}

struct RefusalCase {
  std::string name;
  std::string description;
  std::string message;
};

class VadRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(VadRefusal, IsAnErrorWhenTheRunnerIsBuilt) {
  const RefusalCase& c = GetParam();
  auto m = load_writer_model(c.description, "vad_refused_" + c.name + ".qormodel");
  // The model itself has to load; the refusal under test must come from creating the runner.
  ASSERT_NE(m, nullptr);
  auto made = VadRunner::create(m->model);
  ASSERT_FALSE(made.ok());
  // Matching part of the message ties the refusal to the intended check. A model turned down
  // earlier for another reason fails the test.
  EXPECT_NE(made.error().message.find(c.message), std::string::npos) << made.error().message;
}

// The three memory_plan rows shrink one region each, in the order bump, stack, heap, and leave the
// other two roomy, so that the message names the region under test.
INSTANTIATE_TEST_SUITE_P(
    Models, VadRefusal,
    ::testing::Values(
        RefusalCase{"enhancement_kind", "dfn_vad seed=2 --metadata enhancement",
                    "not a voice-activity model"},
        RefusalCase{"enhancer_network", "dfn seed=2 --metadata vad", "not a detector network"},
        RefusalCase{"metadata_bins", "dfn_vad seed=2 --metadata vad",
                    "the frames have 481 bins, the network was built for 17"},
        RefusalCase{"no_bump_region", "dfn_vad seed=2 memory_plan=(0,1048576,4194304)",
                    "recurrent state, the plan gives 0"},
        RefusalCase{"small_stack_arena", "dfn_vad seed=2 memory_plan=(65536,128,4194304)",
                    "stack arena, the plan gives 128"},
        RefusalCase{"no_heap_arena", "dfn_vad seed=2 memory_plan=(65536,1048576,0)",
                    "heap arena, the plan gives 0"},
        // slice_end = 3 - 0 + 1 lies beyond the 3 window frames.
        RefusalCase{"slice_beyond_window",
                    "dfn_vad filter_order=3 filter_lookahead=0 conv_lookahead=1 seed=2",
                    "place the encoder's frames outside a window of 3 frames"},
        RefusalCase{"no_window",
                    "dfn_vad filter_order=0 filter_lookahead=0 conv_lookahead=0 seed=2",
                    "a rolling window of 0 frames"},
        // A time kernel of 2 leaves nothing of the encoder's single frame.
        RefusalCase{"vad_head_needs_more_frames", "dfn_vad vad={'kernel':(2,3)} seed=2",
                    "vad_decoder"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace model_runner
