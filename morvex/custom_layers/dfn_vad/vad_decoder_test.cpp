/*
 * Runs the voice-activity decoder on four small shapes, compares its output with reference
 * results, and checks the sizes and records that must be refused. The first test draws random
 * parameters and an input for each row of the case table, queues them under the reference's tensor
 * names, runs the whole batch once, and only then builds and runs the decoders. One index ties a
 * case to its parameters, input and reference call, so these lists are filled in table order.
 */
#include "morvex/custom_layers/dfn_vad/vad_decoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvex/custom_layers/common/reference_test_util.hpp"
#include "testing/support/alloc_counter.hpp"

namespace {

using morvex::ArenaMemory;
using morvex::Tensor;
using morvex::TensorMut;

struct VadCase {
  const char* name;
  std::uint64_t kt, kf, channels, extra_blocks, frames, width;
  std::uint64_t probabilities;  // T - n (kt - 1), n = 1 + min(extra_blocks, 4)
};

// The second row runs two blocks of time kernel 3, so 7 frames leave 7 - 2 x 2 = 3. The fourth
// runs three blocks of time kernel 2, so 5 frames leave 2. The third asks for six extra blocks to
// go past the cap of four, and its time kernel of 1 keeps both frames.
const VadCase kVads[] = {
    {"input_conv_only", 1, 3, 4, 0, 1, 16, 1},
    {"time_kernel_3_one_block", 3, 3, 4, 1, 7, 8, 3},
    {"six_extra_blocks_run_four", 1, 3, 2, 6, 2, 6, 2},
    {"even_frequency_kernel", 2, 4, 3, 2, 5, 7, 2},
};

void fill_block(dfn_test::TensorPool& pool, qormodel::Conv2dNormActParams& p, std::uint64_t in,
                std::uint64_t out, std::uint64_t kt, std::uint64_t kf) {
  // The kernel is stored flat, one row per output channel: 1 input channel, a 3 x 3 kernel and 4
  // outputs give 4 x 9 values.
  p.conv.weight = pool.random({out, in * kt * kf}, 0.5f);
  p.conv.bias = pool.random({out}, 0.1f);
  p.norm.emplace();
  p.norm->weight = pool.uniform({out}, 0.5f, 1.5f);
  p.norm->bias = pool.random({out}, 0.1f);
  p.norm->running_mean = pool.random({out}, 0.1f);
  // The variance is drawn between 0.5 and 1.5, away from zero, because the normalization divides
  // by its square root.
  p.norm->running_var = pool.uniform({out}, 0.5f, 1.5f);
}

void put_block(dfn_test::ReferenceCall& call, const std::string& prefix,
               const qormodel::Conv2dNormActParams& p) {
  call.put(prefix + "conv.weight", p.conv.weight);
  call.put(prefix + "conv.bias", p.conv.bias);
  call.put(prefix + "norm.weight", p.norm->weight);
  call.put(prefix + "norm.bias", p.norm->bias);
  call.put(prefix + "norm.running_mean", p.norm->running_mean);
  call.put(prefix + "norm.running_var", p.norm->running_var);
}

dfn::VadDecoderConfig config_of(const VadCase& c) {
  dfn::VadDecoderConfig v;
  v.kernel = {c.kt, c.kf};
  v.linear_features = c.width;
  v.in_channels = 1;
  v.channels = c.channels;
  v.extra_blocks = c.extra_blocks;
  v.lookahead = 0;
  return v;
}

TEST(VadDecoder, MatchesReference) {
  dfn_test::TensorPool pool(testing_support::test_seed());
  dfn_test::ReferenceBatch batch("dfn_blocks_vad_decoder");
  // The unique_ptr keeps each record at one address while the vector grows.
  std::vector<std::unique_ptr<qormodel::VadDecoderParams>> params;
  std::vector<Tensor> inputs;
  std::vector<dfn_test::ReferenceCall*> calls;
  for (const auto& c : kVads) {
    auto p = std::make_unique<qormodel::VadDecoderParams>();
    fill_block(pool, p->input_conv, 1, c.channels, c.kt, c.kf);
    p->embedding_linear.weight = pool.random({c.width, 1}, 0.5f);
    p->embedding_linear.bias = pool.random({1}, 0.1f);
    p->feature_linear.weight = pool.random({c.channels, 1}, 0.5f);
    p->block_count = c.extra_blocks;
    // At most four slots are filled, even when the case asks for six, because no more blocks than
    // that run.
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(c.extra_blocks, 4); ++i)
      fill_block(pool, p->blocks[i].emplace(), c.channels, c.channels, c.kt, c.kf);
    inputs.push_back(pool.random({1, 1, c.frames, c.width}));
    auto& call = batch.add(c.name, "vad_decoder",
                           {"kt=" + std::to_string(c.kt), "kf=" + std::to_string(c.kf),
                            "channels=" + std::to_string(c.channels),
                            "extra_blocks=" + std::to_string(c.extra_blocks), "lookahead=0",
                            "hidden=" + std::to_string(c.width)});
    call.put("input", inputs.back());
    put_block(call, "input_conv.", p->input_conv);
    call.put("embedding_linear.weight", p->embedding_linear.weight);
    call.put("embedding_linear.bias", p->embedding_linear.bias);
    call.put("feature_linear.weight", p->feature_linear.weight);
    for (std::size_t i = 0; i < 4; ++i)
      if (p->blocks[i]) put_block(call, "blocks." + std::to_string(i) + ".", *p->blocks[i]);
    calls.push_back(&call);
    params.push_back(std::move(p));
  }
  ASSERT_TRUE(batch.run());
  ArenaMemory mem({0, 1 << 20, 1 << 20});
  for (std::size_t i = 0; i < std::size(kVads); ++i) {
    const VadCase& c = kVads[i];
    SCOPED_TRACE(c.name);
    auto vad = dfn::VadDecoder::create(config_of(c), *params[i]);
    ASSERT_TRUE(vad.ok()) << vad.error().message;
    auto frames = vad.value().output_frames(c.frames, c.width);
    ASSERT_TRUE(frames.ok()) << frames.error().message;
    EXPECT_EQ(frames.value(), c.probabilities);
    const Tensor& x = inputs[i];
    TensorMut p = vad.value().forward(
        mem.context(), TensorMut::from_raw_parts(const_cast<float*>(x.data()), x.len(), 4, x.shape(), x.strides()));
    EXPECT_EQ(dfn_test::shape_of(p), (std::vector<std::size_t>{1, c.probabilities}));
    for (float v : dfn_test::elements(p)) {
      EXPECT_GE(v, 0.0f);
      EXPECT_LE(v, 1.0f);
    }
    EXPECT_LT(dfn_test::max_error(p, dfn_test::ReferenceBatch::expected(*calls[i])), 1e-5);
    p.release();
    // The counter starts after construction and a first forward, so the count covers the 20
    // repeated calls alone. Their outputs are not compared with the reference.
    testing_support::AllocationCounter counter;
    for (int k = 0; k < 20; ++k)
      vad.value().forward(mem.context(), TensorMut::from_raw_parts(const_cast<float*>(x.data()), x.len(), 4,
                                                                   x.shape(), x.strides()));
    EXPECT_EQ(counter.count(), 0u);
  }
}

TEST(VadDecoder, Refusals) {
  dfn_test::TensorPool pool(1);
  const VadCase& c = kVads[1];
  qormodel::VadDecoderParams p;
  fill_block(pool, p.input_conv, 1, c.channels, c.kt, c.kf);
  p.embedding_linear.weight = pool.random({c.width, 1});
  p.feature_linear.weight = pool.random({c.channels, 1});
  // The configuration asks for one extra block while p.blocks[0] is still empty, so create has to
  // refuse.
  auto cfg = config_of(c);
  // The first extra block is missing.
  auto missing = dfn::VadDecoder::create(cfg, p);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Params should exist");
  // Blocks that leave no frame, and a width the embedding layer does not take.
  fill_block(pool, p.blocks[0].emplace(), c.channels, c.channels, c.kt, c.kf);
  auto vad = dfn::VadDecoder::create(cfg, p);
  ASSERT_TRUE(vad.ok()) << vad.error().message;
  // Two blocks of time kernel 3 use up all the input: 4 - 2 x 2 = 0 frames.
  EXPECT_FALSE(vad.value().output_frames(4, c.width).ok());
  // Seven frames are enough, so only the width is at fault here: the blocks keep 9 bins as 9.
  auto wrong_width = vad.value().output_frames(7, c.width + 1);
  ASSERT_FALSE(wrong_width.ok());
  EXPECT_THAT(wrong_width.error().message, ::testing::HasSubstr("the blocks give 9 bins, embedding_linear takes 8"));
  // Now the configuration changes and the record stays: the embedding weight has 8 inputs, not 5.
  cfg.linear_features = 5;
  auto wrong_linear = dfn::VadDecoder::create(cfg, p);
  ASSERT_FALSE(wrong_linear.ok());
  EXPECT_THAT(wrong_linear.error().message, ::testing::HasSubstr("embedding_linear"));
}

}  // namespace
