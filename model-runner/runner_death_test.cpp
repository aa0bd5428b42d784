// Calls that no correct caller makes end the process with a message.

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <string>
#include <vector>

#include "model-runner/enhancement_runner.hpp"
#include "model-runner/runner_test_support.hpp"
#include "model-runner/tse_enhancement_runner.hpp"
#include "model-runner/vad_runner.hpp"

namespace model_runner {
namespace {

// One fatal call: the writer description of the model to load, the call to make on it, and the
// text the dying process must print.
struct DeathCase {
  std::string name;
  std::string description;
  // Builds the runner and makes the call that must not return.
  std::function<void(const qormodel::Model&)> call;
  // Matched as a regular expression against the process's error output, so special characters
  // would need escaping.
  std::string message;
};

// Makes a call that creates a Runner and processes one frame of `count` bins. The count is
// captured by value because the returned function outlives this one.
template <class Runner>
std::function<void(const qormodel::Model&)> process_bins(std::uint64_t count) {
  return [count](const qormodel::Model& model) {
    auto runner = Runner::create(model);
    // Returning here leaves the process alive, so a failed creation shows up as a failed death
    // test.
    if (!runner.ok()) return;
    // Holds `count` values, so only the bin check of shift_in_frame is at stake, not a read past
    // the frame.
    std::vector<std::complex<float>> frame(count);
    (void)runner.value()->process(frame.data(), count);
  };
}

class RunnerDeath : public ::testing::TestWithParam<DeathCase> {};

TEST_P(RunnerDeath, EndsTheProcessWithTheMessage) {
  // This style starts the test binary again for the child, which repeats this test from its start,
  // model loading included.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const DeathCase& c = GetParam();
  auto m = load_writer_model(c.description, "death_" + c.name + ".qormodel");
  ASSERT_NE(m, nullptr);
  EXPECT_DEATH(c.call(m->model), c.message);
}

// 18 is the smallest count that a window of 17 bins refuses.
INSTANTIATE_TEST_SUITE_P(Calls, RunnerDeath,
                         ::testing::Values(DeathCase{"enhancement_frame_too_long", "dfn seed=3",
                                                     process_bins<EnhancementRunner>(18),
                                                     "a frame of 18 bins for a window of 17 bins"},
                                           DeathCase{"tse_frame_too_long", "dfn film=True seed=3",
                                                     process_bins<TseEnhancementRunner>(18),
                                                     "a frame of 18 bins for a window of 17 bins"},
                                           DeathCase{"vad_frame_too_long", "dfn_vad seed=3",
                                                     process_bins<VadRunner>(40),
                                                     "a frame of 40 bins for a window of 17 bins"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace model_runner
