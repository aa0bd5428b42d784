/*
 * Tests the enhancement runner with bypass and Dfn models. Bypass frames must come back bit for
 * bit, while Dfn output is compared with a reference run frame by frame within a small tolerance.
 * Other tests cover reset, independence of two runners on one model, allocation-free processing,
 * and the pairings and records that create must refuse. Models come from text descriptions handed
 * to a writer, and since processing happens in place, tests that need their input again work on
 * copies.
 */
#include "model-runner/enhancement_runner.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <complex>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "model-runner/runner_test_support.hpp"
#include "testing/support/alloc_counter.hpp"

namespace model_runner {
namespace {

// An FFT of 320 gives 320 / 2 + 1 = 161 bins, the count the enhancement_kind case expects.
const std::string STFT_320 =
    "stft_config={'sample_rate':16000,'fft_size':320,'window_size':320,'window_type':0,"
    "'window_symmetry':0,'hop_size':160}";

// The expected bins are given by hand, so the count derived from the metadata is checked against
// an independent number.
struct BypassCase {
  std::string name;
  std::string description;
  std::uint64_t bins;
};

class BypassRunner : public ::testing::TestWithParam<BypassCase> {};

// Runs one frame through the runner 10000 times in place, so even a tiny change per pass would
// show at the end. It then checks that reset still clears the window.
TEST_P(BypassRunner, LeavesEveryBinBitIdenticalAndReturnsNoProbability) {
  const BypassCase& c = GetParam();
  auto m = load_writer_model(c.description, "bypass_" + c.name + ".qormodel");
  ASSERT_NE(m, nullptr);
  auto made = EnhancementRunner::create(m->model);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EnhancementRunner& runner = *made.value();
  EXPECT_EQ(runner.bins(), c.bins);
  EXPECT_EQ(runner.frames(), 0u);
  // One float exists even though create asks for none, which is what makes the write to
  // window()[0] below valid.
  EXPECT_EQ(runner.storage().window_len(), 1u);
  EXPECT_EQ(runner.id(), "test-model");

  // Values whose bits an arithmetic pass-through would change.
  std::vector<std::complex<float>> frame(c.bins);
  for (std::uint64_t i = 0; i < c.bins; ++i) {
    // Adding +0.0 would turn -0.0 into +0.0, and flushing subnormals would turn 1e-40 into 0.
    // Every third bin, from bin 0, gets the negative zero.
    frame[i] = {static_cast<float>(i) * 0.37f - 3.0f, i % 3 == 0 ? -0.0f : 1e-40f};
  }
  // Scaling by zero would turn the infinity into NaN, and even a plain copy of NaN needs the bit
  // comparison below.
  frame[1] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
  const std::vector<std::complex<float>> before = frame;

  // Created after both vectors, so their own allocations stay out of the count.
  testing_support::AllocationCounter allocations;
  for (int n = 0; n < 10000; ++n) {
    ASSERT_FALSE(runner.process(frame.data(), c.bins).has_value());
  }
  EXPECT_EQ(allocations.count(), 0u);
  for (std::uint64_t i = 0; i < c.bins; ++i) {
    // Compares real and imaginary parts together as 64 bits. With == the NaN would differ from
    // itself and -0.0 would equal +0.0.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(frame[i]), std::bit_cast<std::uint64_t>(before[i]))
        << "bin " << i;
  }

  // The window pointer is writable even through the const storage reference. Bypass processing
  // leaves the window alone, so the test plants a value for reset to clear.
  runner.storage().window()[0] = 5.0f;
  runner.reset();
  EXPECT_EQ(runner.storage().window()[0], 0.0f);
}

// The two metadata kinds reach the same bypass network with different bin counts: 481 for the
// Bypass kind and 161 from the STFT settings.
INSTANTIATE_TEST_SUITE_P(
    Models, BypassRunner,
    ::testing::Values(BypassCase{"bypass_kind", "bypass", 481},
                      BypassCase{"enhancement_kind",
                                 "bypass --metadata enhancement --meta " + STFT_320, 161}),
    [](const auto& info) { return info.param.name; });

struct PairingCase {
  std::string name;
  std::string description;
};

class EnhancementPairing : public ::testing::TestWithParam<PairingCase> {};

// The model itself loads; only the pairing of metadata kind and network kind is refused.
TEST_P(EnhancementPairing, IsRefusedWithAnError) {
  auto m = load_writer_model(GetParam().description, "pairing_" + GetParam().name + ".qormodel");
  ASSERT_NE(m, nullptr);
  auto made = EnhancementRunner::create(m->model);
  ASSERT_FALSE(made.ok());
  // The runner's name in the message shows that the error was raised for this runner.
  EXPECT_NE(made.error().message.find("EnhancementRunner"), std::string::npos);
}

// The vad_kind case fails on its metadata although its network is a bypass. The detector_network
// case passes the metadata check and is refused in the network switch.
INSTANTIATE_TEST_SUITE_P(Models, EnhancementPairing,
                         ::testing::Values(PairingCase{"vad_kind", "bypass --metadata vad"},
                                           PairingCase{"tse_kind", "dfn film=True"},
                                           PairingCase{"detector_network",
                                                       "dfn_vad --metadata enhancement"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace model_runner

namespace model_runner {
namespace {

// Compares one frame with its reference row ([bins, 2] values) to a tolerance that fits
// float32 arithmetic in another order.
void expect_frame_near(const std::vector<std::complex<float>>& frame, const float* reference,
                       std::uint64_t t) {
  // The floor of 1 gives quiet frames an absolute tolerance of 2e-5; a frame whose largest
  // reference value is 10 is allowed 2e-4.
  float scale = 1.0f;
  for (std::size_t i = 0; i < 2 * frame.size(); ++i)
    scale = std::max(scale, std::abs(reference[i]));
  for (std::size_t i = 0; i < frame.size(); ++i) {
    // A failed assertion here leaves only this helper, so the calling test goes on to its next
    // frame.
    ASSERT_NEAR(frame[i].real(), reference[2 * i], 2e-5f * scale) << "frame " << t << " bin " << i;
    ASSERT_NEAR(frame[i].imag(), reference[2 * i + 1], 2e-5f * scale)
        << "frame " << t << " bin " << i;
  }
}

// The vad flag says whether the model has a VAD head, and so whether each call must return a
// probability.
struct DfnCase {
  std::string name;
  std::string description;
  std::uint64_t bins;
  bool vad;
};

class DfnEnhancement : public ::testing::TestWithParam<DfnCase> {};

// Checks the enhanced frame and, for models with a VAD head, the probability at every one of the
// 60 steps. The recurrent state carries over, so an error in an early frame can also disturb later
// ones.
TEST_P(DfnEnhancement, MatchesTheReferenceFrameByFrameOverTheRollingWindow) {
  const DfnCase& c = GetParam();
  const Frames frames = random_frames(60, c.bins, testing_support::test_seed());
  ReferenceRun ref = run_reference("enhance", "enhance_" + c.name, frames, {}, c.description);
  ASSERT_NE(ref.model, nullptr);
  const auto out = testing_support::load_npy(ref.dir + "/out.npy");
  // Ensures the row offset t * bins * 2 used below stays inside the array.
  ASSERT_EQ(out.shape, (std::vector<std::size_t>{frames.size(), c.bins, 2}));
  testing_support::NpyArray vad;
  // Loaded only for cases with a VAD head; otherwise the array stays empty and is not read.
  if (c.vad) vad = testing_support::load_npy(ref.dir + "/vad.npy");

  auto made = EnhancementRunner::create(ref.model->model);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EnhancementRunner& runner = *made.value();
  ASSERT_EQ(runner.bins(), c.bins);
  for (std::uint64_t t = 0; t < frames.size(); ++t) {
    auto frame = frames[t];
    const std::optional<float> p = runner.process(frame.data(), frame.size());
    expect_frame_near(frame, out.data.data() + t * c.bins * 2, t);
    // Comes before the value is used, because an empty optional must not be dereferenced.
    ASSERT_EQ(p.has_value(), c.vad) << "frame " << t;
    if (c.vad) {
      ASSERT_NEAR(*p, vad.data[t], 1e-5f) << "frame " << t;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Models, DfnEnhancement,
    ::testing::Values(
        DfnCase{"plain", "dfn seed=3", 17, false},
        DfnCase{"vad_head", "dfn vad=True seed=4", 17, true},
        // The encoder reads window frames 2 and 3 of 5; the output is frame 2.
        DfnCase{"lookahead",
                "dfn filter_order=5 filter_lookahead=2 input_kernel=(2,3) vad=True seed=5", 17,
                true},
        // A bypass-kind model runs its network at the kind's fixed 481 bins.
        DfnCase{"bypass_kind", "dfn fft_size=960 hop_size=480 seed=6 --metadata bypass", 481,
                false}),
    [](const auto& info) { return info.param.name; });

// Takes the input by reference and processes a copy, so one sequence can be replayed through
// several runners. Probabilities are dropped.
Frames run_frames(model_interface::EnhancementModelInterface& runner, const Frames& frames) {
  Frames out = frames;
  for (auto& f : out) (void)runner.process(f.data(), f.size());
  return out;
}

// Takes one fresh run as the expected output, then demands the same floats from a runner
// interleaved with another and from that runner again after reset.
TEST(DfnEnhancementRunner, ResetAndASecondRunnerRepeatAFreshRunnerExactly) {
  auto m = load_writer_model("dfn vad=True seed=7", "dfn_reset.qormodel");
  ASSERT_NE(m, nullptr);
  const Frames s = random_frames(20, 17, testing_support::test_seed() + 1);
  const Frames other = random_frames(20, 17, testing_support::test_seed() + 2);
  auto fresh = EnhancementRunner::create(m->model);
  ASSERT_TRUE(fresh.ok());
  const Frames expected = run_frames(*fresh.value(), s);

  // Two runners of one model, called in turn, share nothing.
  auto a = EnhancementRunner::create(m->model);
  // This runner gets different frames between the calls to the first, so a shared window, arena or
  // recurrent state would change the first one's output.
  auto b = EnhancementRunner::create(m->model);
  ASSERT_TRUE(a.ok() && b.ok());
  Frames got = s;
  for (std::size_t t = 0; t < s.size(); ++t) {
    (void)a.value()->process(got[t].data(), got[t].size());
    auto o = other[t];
    (void)b.value()->process(o.data(), o.size());
  }
  EXPECT_EQ(got, expected);

  // By now 20 frames of history are in the window and the encoder state, so a repeat can match
  // only if both are cleared.
  a.value()->reset();
  EXPECT_EQ(run_frames(*a.value(), s), expected);
}

TEST(DfnEnhancementRunner, ProcessAndResetAllocateNothing) {
  auto m = load_writer_model("dfn vad=True seed=8", "dfn_alloc.qormodel");
  ASSERT_NE(m, nullptr);
  auto made = EnhancementRunner::create(m->model);
  ASSERT_TRUE(made.ok());
  EnhancementRunner& runner = *made.value();
  EXPECT_EQ(allocations_over(runner, random_frames(16, 17, testing_support::test_seed()), 10000),
            0u);
}

// A description the writer accepts but the runner must refuse, with part of the expected message.
struct RefusalCase {
  std::string name;
  std::string description;
  std::string message;  // part of the error
};

class DfnRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Loading must succeed first, so the error can only come from create.
TEST_P(DfnRefusal, IsAnErrorWhenTheRunnerIsBuilt) {
  const RefusalCase& c = GetParam();
  auto m = load_writer_model(c.description, "dfn_refused_" + c.name + ".qormodel");
  ASSERT_NE(m, nullptr);
  auto made = EnhancementRunner::create(m->model);
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().message.find(c.message), std::string::npos) << made.error().message;
}

// The messages show the order of the plan's three sizes: recurrent state, stack arena, heap arena.
// The value 18446744073709551615 is the largest 64-bit number, so adding anything to it wraps. The
// bin cases pair a network of 17 bins with metadata that gives 481.
INSTANTIATE_TEST_SUITE_P(
    Models, DfnRefusal,
    ::testing::Values(RefusalCase{"no_bump_region", "dfn seed=3 memory_plan=(0,1048576,4194304)",
                                  "bytes of recurrent state, the plan gives 0"},
                      RefusalCase{"no_stack_arena", "dfn seed=3 memory_plan=(65536,0,4194304)",
                                  "bytes of stack arena, the plan gives 0"},
                      RefusalCase{"small_heap_arena", "dfn seed=3 memory_plan=(65536,1048576,256)",
                                  "bytes of heap arena, the plan gives 256"},
                      RefusalCase{"plan_overflows",
                                  "dfn seed=3 memory_plan=(0,18446744073709551615,0)", "overflows"},
                      RefusalCase{"enhancement_bins", "dfn seed=3 --metadata enhancement",
                                  "the frames have 481 bins, the network was built for 17"},
                      RefusalCase{"bypass_kind_bins", "dfn seed=3 --metadata bypass",
                                  "the frames have 481 bins, the network was built for 17"},
                      RefusalCase{
                          "network_refused", "dfn seed=3 upsampling=1",
                          "not implemented: Transposed upsampling convolution not supported yet"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace model_runner
