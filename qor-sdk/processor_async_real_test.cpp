// ProcessorAsync and VadAsync over the real core, with writer models.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "qor-sdk/async_test_util.hpp"
#include "qor-sdk/processor_async.hpp"
#include "testing/support/model_files.hpp"

namespace qor_sdk {
namespace {

// Cuts block number index out of one continuous sine: with length 480, block 1 starts at sample
// 480, a phase of 4.8, where block 0 left off. The small i % 7 ramp restarts with each block. The
// same arguments give the same samples, so tests can rebuild an input instead of keeping a copy.
std::vector<float> tone_block(int index, std::size_t length) {
  std::vector<float> b(length);
  for (std::size_t i = 0; i < length; ++i) {
    b[i] = 0.5f * std::sin(0.01f * float(index * length + i)) + 0.001f * float(i % 7);
  }
  return b;
}

class ProcessorAsyncRealTest : public ::testing::Test {
 protected:
  asio::io_context& io() { return testing::shared_io(); }
};

// Block by block, the async processor gives what a synchronous processor from the same
// model gives for the same input.
TEST_F(ProcessorAsyncRealTest, BypassProcessorMatchesASynchronousRun) {
  const auto bytes = testing_support::make_model("bypass", "qor_sdk_async_bypass.qormodel");
  ASSERT_GT(bytes.size(), 0u);
  auto model = Model::from_buffer(bytes.data(), bytes.size());
  ASSERT_TRUE(model.ok());
  auto async_made = Processor::create(model.value());
  auto sync_made = Processor::create(model.value());
  ASSERT_TRUE(async_made.ok());
  ASSERT_TRUE(sync_made.ok());
  ProcessorAsync wrapper(std::move(async_made).value());
  Processor sync = std::move(sync_made).value();

  // The flag check in Processor::process answers this one on the pool thread, before the core is
  // called.
  auto early = testing::await_on(io(), wrapper.process(tone_block(0, 480)));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().kind(), QorError::Kind::NotInitialized);
  EXPECT_TRUE(testing::await_on(io(), wrapper.terminate_session()).ok());  // accepted before initialise

  const ProcessorConfig config{48000, 480, false};
  ASSERT_TRUE(testing::await_on(io(), wrapper.initialize(config)).ok());
  ASSERT_TRUE(sync.initialize(config.sample_rate, config.block_size, config.variable_block_size).ok());
  // Both processors get the same blocks in the same order, so state carried from block to block is
  // compared too. The synchronous call overwrites expected in place, and the match must be exact,
  // without a tolerance.
  for (int k = 0; k < 12; ++k) {
    std::vector<float> expected = tone_block(k, 480);
    ASSERT_TRUE(sync.process(expected).ok());
    auto got = testing::await_on(io(), wrapper.process(tone_block(k, 480)));
    ASSERT_TRUE(got.ok()) << "block " << k;
    EXPECT_EQ(got.value(), expected) << "block " << k;
  }
  // A job sends its result before it unlocks, so this may still wait briefly for the last process
  // job to let go.
  ProcessorContext context = testing::await_on(io(), wrapper.context());
  EXPECT_EQ(context.audio_delay(), sync.context().audio_delay());

  // The refused 4000 Hz leaves the flag from the earlier initialize set. That is why the next
  // call, one sample over the 480 of the fixed block size, gets past the NotInitialized check.
  auto unsupported = testing::await_on(io(), wrapper.initialize(ProcessorConfig{4000, 480, false}));
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error().kind(), QorError::Kind::AudioConfigUnsupported);
  auto mismatch = testing::await_on(io(), wrapper.process(std::vector<float>(481)));
  ASSERT_FALSE(mismatch.ok());  // reaches the core, which answers from its own state
}

TEST_F(ProcessorAsyncRealTest, DetectorReturnsTheBlockUnchanged) {
  // The block size and rate given to initialize below, 160 and 16000, equal the hop size and
  // sample rate named here.
  const auto bytes = testing_support::make_model(
      "dfn_vad fft_size=320 hop_size=160 --metadata vad --meta "
      "stft_config={'sample_rate':16000,'fft_size':320,'hop_size':160}",
      "qor_sdk_async_detector.qormodel");
  ASSERT_GT(bytes.size(), 0u);
  auto model = Model::from_buffer(bytes.data(), bytes.size());
  ASSERT_TRUE(model.ok());
  auto made = Vad::create(model.value());
  ASSERT_TRUE(made.ok());
  VadAsync detector(std::move(made).value());
  ASSERT_TRUE(testing::await_on(io(), detector.initialize(ProcessorConfig{16000, 160, false})).ok());
  for (int k = 0; k < 4; ++k) {
    auto got = testing::await_on(io(), detector.process(tone_block(k, 160)));
    ASSERT_TRUE(got.ok());
    // The first block was moved into the call, so the expected one is generated afresh.
    EXPECT_EQ(got.value(), tone_block(k, 160));
  }
  VadContext context = testing::await_on(io(), detector.context());
  (void)context.is_speech_detected();
}

}  // namespace
}  // namespace qor_sdk
