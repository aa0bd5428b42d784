/*
 * Checks how ModelStorage turns a MemoryPlan into memory and how the memory probe judges such a
 * plan. The parameterised suites build a storage from each listed plan and compare region offsets,
 * sizes and zeroed contents, or expect an error. Further tests cover what the storage owns: its
 * network must be released before the arenas, and a move must not change addresses. The probe
 * tests hand a forward function to check_memory_plan or warm_up, which call it on a storage; its
 * allocations decide whether the plan is accepted. ProbeNetwork and probe_forward have a fixed
 * appetite, so the exact limits are known.
 */
#include "model-runner/model_storage.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "model-runner/memory_probe.hpp"

namespace model_runner {
namespace {

using morvex::TensorMut;

// A plan with the layout expected from it. Offsets count bytes from the start of the region
// buffer, window_len counts floats, and the bump region has no offset field because it starts the
// buffer.
struct LayoutCase {
  std::string name;
  MemoryPlan plan;
  std::uint64_t float_count;
  std::uint64_t buffer_size;
  std::uint64_t stack_offset;
  std::uint64_t heap_offset;
  std::uint64_t window_len;
};

class StorageLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(StorageLayout, SplitsOneZeroedAlignedBufferIntoThePlansRegions) {
  const LayoutCase& c = GetParam();
  auto made = ModelStorage::for_arch(c.plan, c.float_count, RunnerNetwork::bypass());
  // Fatal on failure, since value() below needs a storage that was made.
  ASSERT_TRUE(made.ok()) << made.error().message;
  ModelStorage& s = made.value();

  EXPECT_EQ(s.region_buffer_size(), c.buffer_size);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s.region_buffer()) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s.window()) % 64, 0u);
  for (std::uint64_t i = 0; i < s.region_buffer_size(); ++i) {
    // ASSERT stops at the first nonzero byte; EXPECT could print a failure for each byte of the
    // buffer.
    ASSERT_EQ(s.region_buffer()[i], std::byte{0}) << "byte " << i;
  }
  ASSERT_EQ(s.window_len(), c.window_len);
  for (std::uint64_t i = 0; i < s.window_len(); ++i) ASSERT_EQ(s.window()[i], 0.0f);

  morvex::ArenaContext& ctx = s.arena_context();
  EXPECT_EQ(ctx.bump.base(), s.region_buffer());
  EXPECT_EQ(ctx.bump.capacity(), c.plan.bump);
  EXPECT_EQ(ctx.stack.base(), s.region_buffer() + c.stack_offset);
  EXPECT_EQ(ctx.stack.capacity(), c.plan.stack);
  EXPECT_EQ(ctx.heap.base(), s.region_buffer() + c.heap_offset);
  EXPECT_EQ(ctx.heap.capacity(), c.plan.heap);
  // A fresh heap arena is one free block that spans the region, which for the empty plan means a
  // free block of size 0.
  EXPECT_EQ(ctx.heap.block(ctx.heap.head()).size, c.plan.heap);
  EXPECT_EQ(ctx.heap.block(ctx.heap.head()).free, 1);
  EXPECT_EQ(s.network().tag(), RunnerNetwork::Bypass);
}

// The bump and stack sizes are rounded up to 64 bytes, the heap size is not. For {100, 200, 1000}
// bump takes 128, so the stack starts at 128; the stack takes 256, so the heap starts at 384 and
// the buffer ends at 384 + 1000 = 1384. With nothing requested, the buffer still has 1 byte and
// the window 1 float.
INSTANTIATE_TEST_SUITE_P(
    Plans, StorageLayout,
    ::testing::Values(LayoutCase{"padded_regions", {100, 200, 1000}, 12, 1384, 128, 384, 12},
                      LayoutCase{"empty_plan", {0, 0, 0}, 0, 1, 0, 0, 1},
                      LayoutCase{"aligned_regions", {64, 128, 256}, 2 * 3 * 5, 448, 64, 192, 30},
                      LayoutCase{"heap_only", {0, 0, 4096}, 1, 4096, 0, 0, 1}),
    [](const auto& info) { return info.param.name; });

// A plan or window size for which for_arch has to return an error. There are no expected sizes
// because no storage comes out of it.
struct RefusedCase {
  std::string name;
  MemoryPlan plan;
  std::uint64_t float_count;
};

class StorageRefusal : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(StorageRefusal, ReturnsAnErrorInsteadOfStopping) {
  const RefusedCase& c = GetParam();
  auto made = ModelStorage::for_arch(c.plan, c.float_count, RunnerNetwork::bypass());
  ASSERT_FALSE(made.ok());
  EXPECT_FALSE(made.error().message.empty());
}

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
// Held as unsigned so that the plans below can add to 2^63 - 1 without signed overflow.
constexpr std::uint64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

// Each case breaks a different step of the size arithmetic. Rounding U64_MAX - 10 up to 64 passes
// 2^64; two regions of 2^62 + 63 bytes together exceed I64_MAX; two of 2^62 - 1 round up to 2^62
// each and reach 2^63 before the 4096 of heap are added. The window case has no arena bytes at
// all: 2^63 - 1 floats of 4 bytes do not fit in 64 bits.
INSTANTIATE_TEST_SUITE_P(Plans, StorageRefusal,
                         ::testing::Values(
                             RefusedCase{"bump_wraps_when_aligned", {U64_MAX - 10, 0, 0}, 1},
                             RefusedCase{"sum_wraps", {0, I64_MAX / 2 + 64, I64_MAX / 2 + 64}, 1},
                             RefusedCase{"heap_beyond_signed", {0, 0, I64_MAX}, 1},
                             RefusedCase{"sum_beyond_signed", {I64_MAX / 2, I64_MAX / 2, 4096}, 1},
                             RefusedCase {
                               "window_bytes_overflow", {0, 0, 0}, U64_MAX / 2
                             }
#if !defined(__SANITIZE_ADDRESS__)
                             // Representable but far beyond any memory: the allocation fails
                             // (the address sanitizer's allocator stops on such a request).
                             ,
                             RefusedCase{"allocation_fails", {0, 0, std::uint64_t{1} << 60}, 1}
#endif
                             ),
                         [](const auto& info) { return info.param.name; });

// A network that holds an arena tensor when it goes, and looks at the heap arena while
// it is being released.
struct HoldingNetwork {
  morvex::ArenaContext* context = nullptr;
  TensorMut held;
  std::uint64_t* used_before = nullptr;
  std::uint64_t* used_after = nullptr;
  ~HoldingNetwork() {
    *used_before = context->heap.used();
    // Released by hand because the member's own destructor runs only after this body, too late for
    // the second reading of used().
    held.release();
    *used_after = context->heap.used();
  }
};

TEST(ModelStorage, ReleasesTheNetworkWhileItsArenasStillExist) {
  // Both start at values that fail the checks at the end, so a destructor that never runs cannot
  // pass unnoticed.
  std::uint64_t before = 0, after = 1;
  {
    auto net = std::make_unique<HoldingNetwork>();
    // Ownership moves into the storage below; the raw pointer stays usable until the storage is
    // destroyed at the end of this block.
    HoldingNetwork* raw = net.get();
    raw->used_before = &before;
    raw->used_after = &after;
    auto made = ModelStorage::for_arch({0, 0, 4096}, 4,
                                       RunnerNetwork::own(RunnerNetwork::Dfn, std::move(net)));
    ASSERT_TRUE(made.ok());
    // The arena context exists only once the storage is built, so the network gets its context and
    // tensor afterwards. The destructor reads through this pointer, hence the fatal check above.
    raw->context = &made.value().arena_context();
    raw->held = TensorMut::heap_uninit(*raw->context, {100});
    EXPECT_GT(raw->context->heap.used(), 0u);
  }
  // 100 floats are 400 bytes; the arena may round the block up, so this is a lower bound. A count
  // of 0 afterwards shows that the tensor could still return its block.
  EXPECT_GE(before, 400u);
  EXPECT_EQ(after, 0u);
}

// Tensors and callers keep pointers to the arena context and the window, so moving a storage, as a
// runner does on creation, must leave both in place.
TEST(ModelStorage, MovingKeepsTheArenaAndWindowAddresses) {
  auto made = ModelStorage::for_arch({128, 128, 128}, 8, RunnerNetwork::bypass());
  ASSERT_TRUE(made.ok());
  morvex::ArenaContext* context = &made.value().arena_context();
  float* window = made.value().window();
  ModelStorage moved(std::move(made.value()));
  EXPECT_EQ(&moved.arena_context(), context);
  EXPECT_EQ(moved.window(), window);
}

struct OtherNetwork {};

// The tag and the C++ type must both match what own() was given, otherwise get() returns nullptr.
// A bypass holder has no object, so even its own tag yields nullptr.
TEST(RunnerNetwork, GivesTheObjectOnlyForItsTagAndType) {
  auto holder = RunnerNetwork::own(RunnerNetwork::DfnVad, std::make_unique<OtherNetwork>());
  EXPECT_EQ(holder.tag(), RunnerNetwork::DfnVad);
  EXPECT_NE(holder.get<OtherNetwork>(RunnerNetwork::DfnVad), nullptr);
  EXPECT_EQ(holder.get<OtherNetwork>(RunnerNetwork::Dfn), nullptr);
  EXPECT_EQ(holder.get<HoldingNetwork>(RunnerNetwork::DfnVad), nullptr);
  EXPECT_EQ(RunnerNetwork::bypass().get<OtherNetwork>(RunnerNetwork::Bypass), nullptr);
}

// A stand-in network for the probe: fixed allocations per call, state on the first.
struct ProbeNetwork {
  bool has_state = false;
};

// Uses exactly 80 bytes of bump, 40 of stack and 488 of heap. These peaks are what the plans in
// the probe cases are measured against.
void probe_forward(ModelStorage& s) {
  auto* net = s.network().get<ProbeNetwork>(RunnerNetwork::Dfn);
  ASSERT_NE(net, nullptr);
  morvex::ArenaContext& ctx = s.arena_context();
  if (!net->has_state) {
    (void)TensorMut::bump_zeroed(ctx, {20});  // 80 bytes
    // The bump state stays allocated between calls. Without this flag a second call would ask for
    // another 80 bytes and outgrow an 80-byte plan.
    net->has_state = true;
  }
  // Stays alive while out2 is allocated, so the two blocks add up: 400 rounds up to 448, and the
  // 40 bytes of out2 end at 488.
  TensorMut out = TensorMut::heap_uninit(ctx, {100});                  // 400 bytes
  TensorMut tmp = TensorMut::temporary_uninit(ctx, morvex::Dims{10});  // 40 bytes
  TensorMut out2 = TensorMut::heap_uninit(ctx, {10});                  // 448 .. 488
}

// Needs far more heap arena than any plan plus the probe's margin gives.
void hungry_forward(ModelStorage& s) {
  morvex::ArenaContext& ctx = s.arena_context();
  TensorMut small = TensorMut::heap_uninit(ctx, {100});
  // The dimension counts floats of 4 bytes, so this asks for twice PROBE_MARGIN_BYTES.
  TensorMut huge = TensorMut::heap_uninit(ctx, {PROBE_MARGIN_BYTES / 2});
}

TEST(MemoryProbe, RefusesANetworkThatOutgrowsThePlanAndTheMargin) {
  auto r = check_memory_plan(
      MemoryPlan{80, 40, 488}, 6,
      RunnerNetwork::own(RunnerNetwork::Dfn, std::make_unique<ProbeNetwork>()), hungry_forward);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("memory plan too small: Failed to allocate"),
            std::string::npos)
      << r.error().message;
  // The refused path has to switch the probe off as well, or it would stay active for later
  // allocations.
  EXPECT_FALSE(morvex::ArenaExhaustionProbe::active());
}

// The warm-up in the runner's own storage: running out there is a refusal too.
TEST(MemoryProbe, WarmUpInTheRealStorageRefusesInsteadOfStopping) {
  auto storage = ModelStorage::for_arch(
      MemoryPlan{80, 40, 488}, 6,
      RunnerNetwork::own(RunnerNetwork::Dfn, std::make_unique<ProbeNetwork>()));
  ASSERT_TRUE(storage.ok());
  // The plan fits probe_forward exactly. Its tensors are released on return, so the next warm-up
  // starts with the heap free and fails on the huge tensor, not on the 400-byte one.
  EXPECT_TRUE(warm_up(storage.value(), probe_forward).ok());
  auto r = warm_up(storage.value(), hungry_forward);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("memory plan too small: Failed to allocate"),
            std::string::npos)
      << r.error().message;
  EXPECT_FALSE(morvex::ArenaExhaustionProbe::active());
}

// A plan for the fixed needs of probe_forward and a piece of the error expected for it.
struct ProbeCase {
  std::string name;
  MemoryPlan plan;
  std::string refusal;  // empty: accepted
};

class MemoryProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(MemoryProbe, RefusesAPlanBelowAnyRegionsHighWaterMark) {
  const ProbeCase& c = GetParam();
  auto r = check_memory_plan(
      c.plan, 6, RunnerNetwork::own(RunnerNetwork::Dfn, std::make_unique<ProbeNetwork>()),
      probe_forward);
  if (c.refusal.empty()) {
    EXPECT_TRUE(r.ok()) << r.error().message;
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find(c.refusal), std::string::npos) << r.error().message;
  }
}

// The short plans are one byte below the exact one in a single region, which pins both the limit
// and the region named. The empty plan is short in all three regions, and the error must report
// the recurrent state. U64_MAX cannot be rounded up or enlarged without wrapping.
INSTANTIATE_TEST_SUITE_P(
    Plans, MemoryProbe,
    ::testing::Values(ProbeCase{"exact", {80, 40, 488}, ""},
                      ProbeCase{"generous", {1024, 1024, 4096}, ""},
                      ProbeCase{"bump_short", {79, 40, 488}, "needs 80 bytes of recurrent state"},
                      ProbeCase{"stack_short", {80, 39, 488}, "needs 40 bytes of stack arena"},
                      ProbeCase{"heap_short", {80, 40, 487}, "needs 488 bytes of heap arena"},
                      ProbeCase{"empty", {0, 0, 0}, "recurrent state, the plan gives 0"},
                      ProbeCase{"overflowing", {0, U64_MAX, 0}, "overflows"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace model_runner
