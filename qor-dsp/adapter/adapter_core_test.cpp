/*
 * Tests the regrouping of blocks into hops from two sides: the latency formula against hand-worked
 * sizes and a brute-force definition, and the sample stream against a delayed copy of its input.
 * The adapter owns just the input ring, so the tests supply the output ring and must prefill it
 * with the latency, as an owner would. Numbered ramps serve as signals, so a lost, repeated or
 * reordered sample shows up as a wrong value. The remaining cases cover a pass without output,
 * blocks that do not fit, refused sizes, reset and allocation.
 */
#include "qor-dsp/adapter/adapter_core.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "testing/support/alloc_counter.hpp"
#include "testing/support/support.hpp"

namespace qor_dsp {
namespace {

// An adapter with the output ring its owner would hold.
struct Harness {
  AdapterCore adapter;
  RingbufferLocal output;

  Harness(std::size_t block, std::size_t hop, bool variable) {
    EXPECT_TRUE(adapter.prepare(block, hop, variable).ok());
    // The adapter must be prepared first, since its latency sizes this ring. The second argument
    // prefills the ring with that many zeros, which answer the first blocks before a hop is
    // complete.
    output.prepare(block + adapter.latency(), adapter.latency());
  }
};

struct LatencyRow {
  const char* name;
  std::size_t block, hop;
  bool variable;
  std::size_t latency;
};

class AdapterLatency : public ::testing::TestWithParam<LatencyRow> {};

TEST_P(AdapterLatency, IsTheSmallestThatAnswersEveryBlock) {
  const LatencyRow& r = GetParam();
  AdapterCore a;
  ASSERT_TRUE(a.prepare(r.block, r.hop, r.variable).ok());
  EXPECT_EQ(a.latency(), r.latency);
  // Up to latency samples can be left over from earlier blocks when a full block arrives, so the
  // ring needs room for both.
  EXPECT_EQ(a.input_ring().capacity(), r.block + r.latency);
  EXPECT_EQ(a.input_ring().occupied(), 0u);
}

// Fixed rows follow H - gcd(B, H): 512 and 480 share 32, giving 448, while 441 and 160 share 1,
// giving 159. Variable rows give H - 1 whatever the block size.
INSTANTIATE_TEST_SUITE_P(Sizes, AdapterLatency,
                         ::testing::Values(LatencyRow{"b480_h480", 480, 480, false, 0},
                                           LatencyRow{"b512_h480", 512, 480, false, 448},
                                           LatencyRow{"b128_h480", 128, 480, false, 448},
                                           LatencyRow{"b160_h480", 160, 480, false, 320},
                                           LatencyRow{"b960_h480", 960, 480, false, 0},
                                           LatencyRow{"b441_h160", 441, 160, false, 159},
                                           LatencyRow{"b512_h480_variable", 512, 480, true, 479},
                                           LatencyRow{"b1_h1_variable", 1, 1, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The latency's definition: the largest (k B) mod H over k = 1 ... (lcm(B, H) - B) / B.
TEST(AdapterLatency, FixedBlocksFollowTheRemainderDefinition) {
  for (std::size_t b = 1; b <= 64; ++b) {
    for (std::size_t h = 1; h <= 64; ++h) {
      // Leaves out the period's last block, where the remainder returns to 0. For B 4 and H 6 the
      // lcm is 12, so k runs to 2, the remainders are 4 and 2, and the latency is 4. When H
      // divides B the count is 0 and want stays 0.
      const std::size_t periods = (std::lcm(b, h) - b) / b;
      std::size_t want = 0;
      for (std::size_t k = 1; k <= periods; ++k) want = std::max(want, k * b % h);
      ASSERT_EQ(AdapterCore::latency_for(b, h, false), want) << "B " << b << ", H " << h;
    }
  }
}

struct StreamRow {
  const char* name;
  std::size_t block, hop;
  bool variable;
};

class AdapterStream : public ::testing::TestWithParam<StreamRow> {};

// Every block comes back in full, as the input delayed by exactly the latency, after
// the per-hop step has seen consecutive hops.
TEST_P(AdapterStream, ReturnsTheInputDelayedByTheLatency) {
  const StreamRow& r = GetParam();
  Harness h(r.block, r.hop, r.variable);
  const std::size_t latency = h.adapter.latency();
  std::mt19937_64 g(testing_support::test_seed());
  // The range includes 0, so variable streams also exercise empty blocks.
  std::uniform_int_distribution<std::size_t> len(0, r.block);

  std::vector<float> input, output;
  float next_hop_start = 0.0f;
  std::size_t hops = 0;
  auto step = [&](std::span<float> hop) {
    EXPECT_EQ(hop.size(), r.hop);
    EXPECT_EQ(hop[0], next_hop_start);  // hops are consecutive input
    next_hop_start += float(hop.size());
    for (float& v : hop) v = -v;  // the step's rewrite is what comes out
    ++hops;
  };
  // The ramp makes each sample's value equal its index. The longest stream stays below 800000
  // samples, which a float still counts exactly.
  float t = 0.0f;
  for (int call = 0; call < 400; ++call) {
    const std::size_t n = r.variable ? len(g) : r.block;
    std::vector<float> block(n);
    for (float& v : block) v = t++;
    // The input is saved before the pass because process() overwrites the block in place.
    input.insert(input.end(), block.begin(), block.end());
    ASSERT_EQ(h.adapter.process(block, &h.output, step), AdapterPass::Ok) << "call " << call;
    output.insert(output.end(), block.begin(), block.end());
  }
  ASSERT_EQ(output.size(), input.size());
  // Integer division: an incomplete last hop stays in the input ring. With blocks of 7 and hops of
  // 1916, 2800 samples give one hop and leave 884 waiting.
  EXPECT_EQ(hops, (input.size() / r.hop));
  for (std::size_t i = 0; i < output.size(); ++i) {
    const float want = i < latency ? 0.0f : -input[i - latency];
    ASSERT_EQ(output[i], want) << "sample " << i << ", latency " << latency;
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, AdapterStream,
                         ::testing::Values(StreamRow{"fixed_480_480", 480, 480, false},
                                           StreamRow{"fixed_512_480", 512, 480, false},
                                           StreamRow{"fixed_128_480", 128, 480, false},
                                           StreamRow{"fixed_1000_441", 1000, 441, false},
                                           StreamRow{"fixed_7_1916", 7, 1916, false},
                                           StreamRow{"variable_512_480", 512, 480, true},
                                           StreamRow{"variable_64_110", 64, 110, true},
                                           StreamRow{"variable_2000_163", 2000, 163, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without an output ring the block is left as it was, though the hops still run. Of 100 samples,
// three hops of 30 take 90 and the last 10 stay in the input ring.
TEST(AdapterCore, WithoutOutputRingOnlyRunsTheHops) {
  AdapterCore a;
  ASSERT_TRUE(a.prepare(100, 30, false).ok());
  std::vector<float> seen;
  std::vector<float> block(100);
  std::iota(block.begin(), block.end(), 0.0f);
  const auto original = block;
  ASSERT_EQ(
      a.process(block, nullptr,
                [&](std::span<float> hop) { seen.insert(seen.end(), hop.begin(), hop.end()); }),
      AdapterPass::Ok);
  EXPECT_EQ(block, original);
  EXPECT_EQ(seen, std::vector<float>(original.begin(), original.begin() + 90));
  EXPECT_EQ(a.input_ring().occupied(), 10u);
}

TEST(AdapterCore, ReportsBlocksThatDoNotFit) {
  Harness h(64, 48, false);
  auto noop = [](std::span<float>) {};
  // The latency here is 48 - 16 = 32, so the input ring holds 96 samples and a block of 97 is
  // refused by the push.
  std::vector<float> too_long(64 + h.adapter.latency() + 1);
  EXPECT_EQ(h.adapter.process(too_long, &h.output, noop), AdapterPass::BlockLengthMismatch);

  // An output ring without the latency prefill cannot answer the first block.
  AdapterCore a;
  ASSERT_TRUE(a.prepare(64, 48, false).ok());
  RingbufferLocal unfilled;
  unfilled.prepare(64 + a.latency(), 0);
  std::vector<float> block(64);
  // The 64 samples complete one hop of 48, so the output ring has 48 to give where 64 are needed.
  EXPECT_EQ(a.process(block, &unfilled, noop), AdapterPass::BlockLengthMismatch);
}

TEST(AdapterCore, RefusesZeroSizesWithoutChangingAnything) {
  AdapterCore a;
  ASSERT_TRUE(a.prepare(512, 480, false).ok());
  const auto zero_block = a.prepare(0, 0, true);
  ASSERT_FALSE(zero_block.ok());
  EXPECT_EQ(zero_block.error().message, "block size must be > 0");
  const auto zero_hop = a.prepare(256, 0, true);
  ASSERT_FALSE(zero_hop.ok());
  EXPECT_EQ(zero_hop.error().message, "hop size must be > 0");
  // A host block size whose rings could not be counted is refused, not wrapped.
  const std::size_t huge = std::numeric_limits<std::size_t>::max() - 100;
  // Adding a latency of up to 479 to this size would wrap around to a small ring, so prepare()
  // must refuse before it computes any sum.
  EXPECT_FALSE(a.prepare(huge, 480, false).ok());
  EXPECT_FALSE(a.prepare(huge, 480, true).ok());
  // The values from the first prepare() must survive all four refusals, which holds because the
  // checks come before the first assignment.
  EXPECT_EQ(a.block_size(), 512u);
  EXPECT_EQ(a.hop_size(), 480u);
  EXPECT_EQ(a.latency(), 448u);
  EXPECT_FALSE(a.variable_block());
}

TEST(AdapterCore, ResetStartsAgainFromTheLatency) {
  Harness h(160, 480, false);
  auto noop = [](std::span<float>) {};
  std::vector<float> block(160, 1.0f);
  ASSERT_EQ(h.adapter.process(block, &h.output, noop), AdapterPass::Ok);
  h.adapter.reset();
  // Both rings must be reset together. The first pass left 160 ones in the input ring and used up
  // 160 of the 320 prefilled zeros, so resetting just one would break the balance between them.
  h.output.reset();
  EXPECT_EQ(h.adapter.input_ring().occupied(), 0u);
  std::vector<float> out;
  for (int i = 0; i < 4; ++i) {
    std::vector<float> b(160);
    // The ramp starts at 1 so that its first sample cannot be mistaken for a prefilled zero.
    std::iota(b.begin(), b.end(), float(i * 160 + 1));
    ASSERT_EQ(h.adapter.process(b, &h.output, noop), AdapterPass::Ok);
    out.insert(out.end(), b.begin(), b.end());
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[i], i < 320 ? 0.0f : float(i - 320 + 1)) << i;
  }
}

TEST(AdapterCore, PassesAllocateNothing) {
  Harness h(512, 480, true);
  std::vector<float> block(512, 0.25f);
  auto step = [](std::span<float> hop) { hop[0] += 1.0f; };
  // Created after the harness, the block and the step, so that their setup allocations are not
  // counted.
  testing_support::AllocationCounter counter;
  for (std::size_t i = 0; i < 1000; ++i) {
    // 37 and 512 share no factor, so 512 successive passes go through every length from 1 to 512.
    std::span<float> b(block.data(), 1 + (i * 37) % 512);
    ASSERT_EQ(h.adapter.process(b, &h.output, step), AdapterPass::Ok);
    if (i % 250 == 0) {
      h.adapter.reset();
      h.output.reset();
    }
  }
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace qor_dsp
