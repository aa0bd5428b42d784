#include "qor-sdk/processor_async.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <thread>

#include "qor-sdk-telemetry/platform_thread.hpp"
#include "qor-sdk/async_test_util.hpp"

namespace qor_sdk {
namespace {

using testing::Signal;

struct FakeError {
  int code = 0;
};
using Status = qor_common::Result<void, FakeError>;

// What a fake object reports to its test; shared with the object.
struct Probe {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> core_calls{0};
  std::atomic<int> blocks{0};
  std::function<void()> during_process;  // set before the first call
  Signal destroyed;
  std::string destroyed_on;  // written before `destroyed` is raised
};

// Marks one core call; two at once on one object is the fault these tests look for.
class CoreCall {
 public:
  explicit CoreCall(Probe& p) : probe_(p) {
    probe_.core_calls.fetch_add(1);
    if (probe_.inside.fetch_add(1) != 0) probe_.overlapped = true;
    std::this_thread::sleep_for(std::chrono::microseconds(30));  // widen the window
  }
  ~CoreCall() { probe_.inside.fetch_sub(1); }

 private:
  Probe& probe_;
};

// Deterministic in-place work on a block: a two-tap filter within the block.
void filter(std::span<float> block) {
  float previous = 0.0f;
  for (float& x : block) {
    const float in = x;
    x = 0.5f * in + 0.25f * previous;
    previous = in;
  }
}

struct FakeContext {
  int blocks_seen;
};

// A stand-in processor with the owning processor's rules: process before a successful
// initialise answers code 3 without a core call; a failed initialise keeps the flag.
class FakeProcessor {
 public:
  explicit FakeProcessor(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}
  FakeProcessor(FakeProcessor&& o) noexcept = default;
  ~FakeProcessor() {
    if (!probe_) return;
    probe_->destroyed_on = qor_sdk_telemetry::platform::current_thread_name();
    probe_->destroyed.raise();
  }

  Status initialize(std::uint32_t sample_rate, std::size_t block_size, bool) {
    CoreCall call(*probe_);
    if (sample_rate < 8000) return qor_common::unexpected(FakeError{2});
    block_size_ = block_size;
    initialized_ = true;
    return {};
  }
  Status process(std::span<float> block) {
    if (!initialized_) return qor_common::unexpected(FakeError{3});
    CoreCall call(*probe_);
    if (block.size() != block_size_) return qor_common::unexpected(FakeError{5});
    filter(block);
    probe_->blocks.fetch_add(1);
    if (probe_->during_process) probe_->during_process();
    return {};
  }
  Status terminate_session() {
    CoreCall call(*probe_);
    return {};
  }
  FakeContext context() {
    CoreCall call(*probe_);
    return FakeContext{probe_->blocks.load()};
  }

 private:
  std::shared_ptr<Probe> probe_;
  bool initialized_ = false;
  std::size_t block_size_ = 0;
};

// A stand-in detector: reads the block only.
class FakeDetector {
 public:
  Status initialize(std::uint32_t, std::size_t, bool) { return {}; }
  Status process(std::span<const float> block) {
    sum_ += block.empty() ? 0.0f : block[0];
    return {};
  }
  Status terminate_session() { return {}; }
  FakeContext context() { return FakeContext{0}; }

 private:
  float sum_ = 0.0f;
};

using FakeAsync = BasicProcessorAsync<FakeProcessor>;
constexpr std::size_t kBlock = 64;
constexpr ProcessorConfig kConfig{16000, kBlock, false};

std::vector<float> block_of(unsigned seed) {
  std::minstd_rand rng(seed);
  std::vector<float> b(kBlock);
  for (float& x : b) x = float(rng() % 2001) / 1000.0f - 1.0f;
  return b;
}

// What a synchronous processor makes of the same input.
std::vector<float> reference(std::vector<float> input) {
  auto probe = std::make_shared<Probe>();
  FakeProcessor sync(probe);
  EXPECT_TRUE(sync.initialize(kConfig.sample_rate, kConfig.block_size, false).ok());
  EXPECT_TRUE(sync.process(input).ok());
  return input;
}

class ProcessorAsyncTest : public ::testing::Test {
 protected:
  asio::io_context& io() { return testing::shared_io(); }
};

TEST_F(ProcessorAsyncTest, ProcessBeforeInitializeFailsWithoutACoreCall) {
  auto probe = std::make_shared<Probe>();
  FakeAsync wrapper(FakeProcessor{probe});
  auto result = testing::await_on(io(), wrapper.process(block_of(1)));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, 3);
  EXPECT_EQ(probe->core_calls.load(), 0);

  // terminate_session is accepted before initialise and reaches the core
  EXPECT_TRUE(testing::await_on(io(), wrapper.terminate_session()).ok());
  EXPECT_EQ(probe->core_calls.load(), 1);
}

TEST_F(ProcessorAsyncTest, FailedInitializeAfterASuccessKeepsTheFlag) {
  auto probe = std::make_shared<Probe>();
  FakeAsync wrapper(FakeProcessor{probe});
  EXPECT_TRUE(testing::await_on(io(), wrapper.initialize(kConfig)).ok());
  auto failed = testing::await_on(io(), wrapper.initialize(ProcessorConfig{4000, kBlock, false}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, 2);
  auto processed = testing::await_on(io(), wrapper.process(block_of(2)));
  ASSERT_TRUE(processed.ok());
  EXPECT_EQ(processed.value(), reference(block_of(2)));
  auto wrong_length = testing::await_on(io(), wrapper.process(std::vector<float>(kBlock + 1)));
  ASSERT_FALSE(wrong_length.ok());
  EXPECT_EQ(wrong_length.error().code, 5);
}

TEST_F(ProcessorAsyncTest, DetectorGetsItsBufferBackUnchanged) {
  BasicProcessorAsync<FakeDetector> detector(FakeDetector{});
  EXPECT_TRUE(testing::await_on(io(), detector.initialize(kConfig)).ok());
  auto result = testing::await_on(io(), detector.process(block_of(3)));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), block_of(3));
}

TEST_F(ProcessorAsyncTest, ProcessingRunsOnAPoolThread) {
  auto probe = std::make_shared<Probe>();
  std::string seen;
  probe->during_process = [&] { seen = qor_sdk_telemetry::platform::current_thread_name(); };
  FakeAsync wrapper(FakeProcessor{probe});
  EXPECT_TRUE(testing::await_on(io(), wrapper.initialize(kConfig)).ok());
  EXPECT_TRUE(testing::await_on(io(), wrapper.process(block_of(4))).ok());
  EXPECT_EQ(seen, std::string(kProcessingThreadPrefix).substr(0, 15));
}

// Calls started together on one object, from many tasks, never overlap; each gets its
// own buffer back.
TEST_F(ProcessorAsyncTest, ThreadedCallsOnOneObjectNeverOverlap) {
  auto probe = std::make_shared<Probe>();
  FakeAsync wrapper(FakeProcessor{probe});
  ASSERT_TRUE(testing::await_on(io(), wrapper.initialize(kConfig)).ok());

  auto one_task = [&](unsigned seed) -> asio::awaitable<bool> {
    bool all_right = true;
    for (unsigned i = 0; i < 8; ++i) {
      auto result = co_await wrapper.process(block_of(seed * 100 + i));
      all_right = all_right && result.ok() && result.value() == reference(block_of(seed * 100 + i));
      if (i == 3) (void)co_await wrapper.context();
    }
    co_return all_right && (co_await wrapper.terminate_session()).ok();
  };
  std::vector<std::future<bool>> done;
  for (unsigned t = 0; t < 16; ++t) done.push_back(testing::start(asio::make_strand(io()), one_task(t)));
  for (auto& f : done) {
    ASSERT_TRUE(testing::ready_within(f));
    EXPECT_TRUE(f.get());
  }
  EXPECT_FALSE(probe->overlapped.load());
  EXPECT_EQ(probe->blocks.load(), 16 * 8);
}

// Two objects each wait inside their core call until the other is inside too: only
// calls that really run at the same time get through.
TEST_F(ProcessorAsyncTest, ThreadedCallsOnDifferentObjectsOverlap) {
  if (get_global_thread_pool().thread_count() < 2) GTEST_SKIP() << "the pool has one thread";
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<bool> met{true};
  auto rendezvous = [&] {
    std::unique_lock lock(mutex);
    ++arrived;
    cv.notify_all();
    if (!cv.wait_until(lock, std::chrono::system_clock::now() + std::chrono::seconds(10),
                       [&] { return arrived >= 2; })) {
      met = false;
    }
  };
  auto probe_a = std::make_shared<Probe>(), probe_b = std::make_shared<Probe>();
  probe_a->during_process = rendezvous;
  probe_b->during_process = rendezvous;
  FakeAsync a(FakeProcessor{probe_a}), b(FakeProcessor{probe_b});
  ASSERT_TRUE(testing::await_on(io(), a.initialize(kConfig)).ok());
  ASSERT_TRUE(testing::await_on(io(), b.initialize(kConfig)).ok());
  auto fa = testing::start(io().get_executor(), a.process(block_of(5)));
  auto fb = testing::start(io().get_executor(), b.process(block_of(6)));
  ASSERT_TRUE(testing::ready_within(fa));
  ASSERT_TRUE(testing::ready_within(fb));
  EXPECT_TRUE(fa.get()->ok());
  EXPECT_TRUE(fb.get()->ok());
  EXPECT_TRUE(met.load()) << "the two objects' calls did not run at the same time";
}

// The first job that calls the hook parks inside its core call until the test opens the
// gate; later calls pass.
struct Gate {
  Signal inside;
  Signal open;
  std::atomic<bool> used{false};
  std::function<void()> hook() {
    return [this] {
      if (used.exchange(true)) return;
      inside.raise();
      open.wait();
    };
  }
};

TEST_F(ProcessorAsyncTest, ThreadedContextWaitsForTheRunningJob) {
  auto probe = std::make_shared<Probe>();
  Gate gate;
  probe->during_process = gate.hook();
  FakeAsync wrapper(FakeProcessor{probe});
  ASSERT_TRUE(testing::await_on(io(), wrapper.initialize(kConfig)).ok());
  auto processing = testing::start(io().get_executor(), wrapper.process(block_of(7)));
  ASSERT_TRUE(gate.inside.wait());
  auto context = testing::start(io().get_executor(), wrapper.context());
  EXPECT_FALSE(testing::ready_within(context, std::chrono::milliseconds(50)));
  gate.open.raise();
  ASSERT_TRUE(testing::ready_within(processing));
  ASSERT_TRUE(testing::ready_within(context));
  EXPECT_EQ(context.get().blocks_seen, 1);
  EXPECT_FALSE(probe->overlapped.load());
}

// Cancelled after its job was submitted: the block still runs through the core and the
// next call sees the state after it; the cancelled caller gets no result.
TEST_F(ProcessorAsyncTest, ThreadedCancelledAfterSubmissionStillRunsTheBlock) {
  auto probe = std::make_shared<Probe>();
  Gate gate;
  probe->during_process = gate.hook();
  FakeAsync wrapper(FakeProcessor{probe});
  ASSERT_TRUE(testing::await_on(io(), wrapper.initialize(kConfig)).ok());
  auto strand = asio::make_strand(io());
  asio::cancellation_signal cancel;
  auto dropped = asio::co_spawn(strand, testing::boxed(wrapper.process(block_of(8))),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(gate.inside.wait());
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(testing::ready_within(dropped));
  EXPECT_THROW(dropped.get(), std::system_error);
  gate.open.raise();
  EXPECT_TRUE(testing::await_on(io(), wrapper.process(block_of(9))).ok());
  EXPECT_EQ(testing::await_on(io(), wrapper.context()).blocks_seen, 2);
}

TEST_F(ProcessorAsyncTest, ThreadedLastHolderDestroysTheObjectOnAPoolThread) {
  auto probe = std::make_shared<Probe>();
  Gate gate;
  probe->during_process = gate.hook();
  std::future<std::optional<FakeAsync::Processed>> processing;
  {
    FakeAsync wrapper(FakeProcessor{probe});
    ASSERT_TRUE(testing::await_on(io(), wrapper.initialize(kConfig)).ok());
    processing = testing::start(io().get_executor(), wrapper.process(block_of(10)));
    ASSERT_TRUE(gate.inside.wait());
  }  // the running job holds the last reference now
  EXPECT_FALSE(probe->destroyed.raised());
  gate.open.raise();
  ASSERT_TRUE(probe->destroyed.wait());
  EXPECT_EQ(probe->destroyed_on, std::string(kProcessingThreadPrefix).substr(0, 15));
  ASSERT_TRUE(testing::ready_within(processing));
  auto result = processing.get();
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(result->value(), reference(block_of(10)));
}

// Many tasks on their own strands race process calls on a few objects against short
// random timers, so that lock requests are withdrawn while waiting, granted as they are
// cancelled, and results are dropped after submission. No task may hang, no lock may be
// lost, calls on one object never overlap, and every result that arrives is right.
TEST_F(ProcessorAsyncTest, ThreadedRandomCancellationStress) {
  using namespace asio::experimental::awaitable_operators;
  constexpr int kObjects = 3, kTasks = 32, kRounds = 40;
  std::vector<std::shared_ptr<Probe>> probes;
  std::vector<FakeAsync> objects;
  for (int i = 0; i < kObjects; ++i) {
    probes.push_back(std::make_shared<Probe>());
    objects.emplace_back(FakeProcessor{probes.back()});
    ASSERT_TRUE(testing::await_on(io(), objects.back().initialize(kConfig)).ok());
  }
  std::atomic<int> completed{0}, cancelled{0}, wrong{0};

  auto task = [&](unsigned seed) -> asio::awaitable<void> {
    std::minstd_rand rng(seed);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < kRounds; ++i) {
      const unsigned input_seed = seed * 1000 + i;
      FakeAsync& object = objects[rng() % kObjects];
      std::optional<FakeAsync::Processed> result;
      if (rng() % 2 == 0) {
        result.emplace(co_await object.process(block_of(input_seed)));
      } else {
        timer.expires_after(std::chrono::microseconds(rng() % 400));
        auto outcome = co_await (testing::boxed(object.process(block_of(input_seed))) ||
                                 timer.async_wait(asio::use_awaitable));
        if (outcome.index() == 0) result = std::move(std::get<0>(outcome));
      }
      if (!result) {
        cancelled.fetch_add(1);
        continue;
      }
      completed.fetch_add(1);
      if (!result->ok() || result->value() != reference(block_of(input_seed))) wrong.fetch_add(1);
    }
  };
  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) done.push_back(testing::start(asio::make_strand(io()), task(77u + t)));
  for (auto& f : done) {
    ASSERT_TRUE(testing::ready_within(f)) << "a task hangs: a lock was lost";
    f.get();
  }
  int blocks = 0;
  for (int i = 0; i < kObjects; ++i) {
    EXPECT_TRUE(testing::await_on(io(), objects[i].process(block_of(1))).ok()) << "object " << i;
    EXPECT_FALSE(probes[i]->overlapped.load()) << "object " << i;
    blocks += probes[i]->blocks.load() - 1;
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(completed.load() + cancelled.load(), kTasks * kRounds);
  EXPECT_GT(cancelled.load(), 0);
  EXPECT_GE(blocks, completed.load());  // dropped-after-submission blocks ran too
  EXPECT_LE(blocks, kTasks * kRounds);
}

}  // namespace
}  // namespace qor_sdk
