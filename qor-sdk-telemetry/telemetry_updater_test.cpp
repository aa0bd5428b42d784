/*
 * Opens an updater on a session, fills its data, moves a fake clock by hand and finishes the call,
 * then checks what comes out of the reader end of the metrics channel. run_call plays one such
 * call. The clock's value and read counter are static, so tests share them, and a test that counts
 * reads sets the counter to zero first. The last two tests use the real TelemetryUpdater instead,
 * to count allocations and to run a writer thread against a reader.
 */
#include "qor-sdk-telemetry/telemetry_updater.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "testing/support/alloc_counter.hpp"

namespace qor_sdk_telemetry {
namespace {

// A clock the test sets by hand; counts how often it is read.
struct FakeClock {
  using time_point = std::chrono::steady_clock::time_point;
  static inline std::int64_t now_ns = 0;
  static inline int reads = 0;
  static time_point now() {
    ++reads;
    return time_point(std::chrono::nanoseconds(now_ns));
  }
};
using Updater = detail::TelemetryUpdaterWith<FakeClock>;

// One call of `elapsed` ns, filled the way a process call fills its data.
void run_call(MetricPublisher* session, std::int64_t elapsed, const OpenTelemetryData& fill) {
  // The start is well above zero so that a negative elapsed still leaves a positive clock: -5'000
  // ends at 995'000. Change it together with kLongest, which subtracts the same number.
  FakeClock::now_ns = 1'000'000;
  Updater updater(session);
  // data() is null when the session takes no metrics, and then there is nothing to fill.
  if (OpenTelemetryData* d = updater.data()) *d = fill;
  FakeClock::now_ns += elapsed;
  updater.finish(session);
}

// Scales the fields by k so that calls can be told apart after merging. The powers are multiples
// of 0.25, which a double holds exactly, so sums can be compared with EXPECT_EQ. Durations and
// violations stay at their defaults because the updater works them out in finish().
OpenTelemetryData call_data(std::uint64_t k) {
  OpenTelemetryData d;
  d.process_calls = 1;
  d.speech_duration_ms = 100 * k;
  d.input_clipping_samples = k;
  d.output_clipping_samples = 2 * k;
  d.signal_power = 0.5 * k;
  d.noise_power = 0.25 * k;
  d.processed_ms = 10 * k;
  d.vad_created = k % 2 == 1;
  d.sample_rate = 16000 + k;
  d.frame_size = 160 + k;
  d.output_delay = 320 + k;
  d.enhancement_level = 0.1f * static_cast<float>(k);
  d.bypass = k % 2 == 0;
  return d;
}

TEST(TelemetryUpdater, WithoutMetricsReadsNoClockAndPublishesNothing) {
  MetricPublisher off;  // a session with metrics disabled
  for (MetricPublisher* session : {static_cast<MetricPublisher*>(nullptr), &off}) {
    FakeClock::reads = 0;
    Updater updater(session);
    // has_session() tells only whether a pointer was given, so it is true for the disabled
    // publisher although data() is null for both.
    EXPECT_EQ(updater.has_session(), session != nullptr);
    EXPECT_EQ(updater.data(), nullptr);
    updater.finish(session);
    EXPECT_EQ(FakeClock::reads, 0);
  }
  EXPECT_EQ(off.last_published, OpenTelemetryData{});
}

TEST(TelemetryUpdater, OpensWithZeroDataAndTheSessionThreshold) {
  auto channel = MetricPublisher::with_metrics(0.0001f);
  FakeClock::reads = 0;
  Updater updater(&channel.publisher);
  ASSERT_NE(updater.data(), nullptr);
  EXPECT_EQ(*updater.data(), OpenTelemetryData{});
  EXPECT_EQ(updater.snr_speech_threshold(), 0.0001f);
  updater.finish(&channel.publisher);
  // One read on opening and one in finish(); asking for the data or the threshold in between costs
  // none.
  EXPECT_EQ(FakeClock::reads, 2);
}

// Three calls before the reader takes anything arrive as one snapshot; the next call
// after the take is published alone.
TEST(TelemetryUpdater, UntakenSnapshotsMergeUntilTheReaderTakesOne) {
  auto channel = MetricPublisher::with_metrics(1.0f);
  MetricPublisher* session = &channel.publisher;
  run_call(session, 5, call_data(1));
  run_call(session, 9, call_data(2));
  run_call(session, 7, call_data(3));

  const OpenTelemetryData* got = channel.reader.read_updated();
  ASSERT_NE(got, nullptr);
  // Fields not overwritten below come from call 3 alone, for example processed_ms 30 rather than
  // 10 + 20 + 30, since these are already running totals or current settings.
  OpenTelemetryData want = call_data(3);  // the newest call's totals, rate and levels
  want.process_calls = 3;
  want.input_clipping_samples = 1 + 2 + 3;
  want.output_clipping_samples = 2 + 4 + 6;
  want.signal_power = 0.5 + 1.0 + 1.5;
  want.noise_power = 0.25 + 0.5 + 0.75;
  want.process_duration_sum_ns = 5 + 9 + 7;
  // The peak is from the second call, so keeping the last duration, 7, would fail here.
  want.process_duration_max_ns = 9;
  want.realtime_violations = 0;
  EXPECT_EQ(*got, want);
  EXPECT_EQ(channel.publisher.last_published, want);
  // The take cleared the new-data flag, so the same snapshot is not handed out twice.
  EXPECT_EQ(channel.reader.read_updated(), nullptr);

  run_call(session, 4, call_data(4));
  got = channel.reader.read_updated();
  ASSERT_NE(got, nullptr);
  // The counts start anew after a take: process_calls is 1 here, not 4, or the reader would add
  // the first three calls twice.
  want = call_data(4);
  want.process_duration_sum_ns = 4;
  want.process_duration_max_ns = 4;
  EXPECT_EQ(*got, want);
}

// elapsed_ns is signed so that a row can also describe a clock that went backwards.
struct BudgetRow {
  const char* name;
  std::uint64_t frame_size, sample_rate;
  std::int64_t elapsed_ns;
  std::uint64_t violations;
};

class RealtimeBudget : public ::testing::TestWithParam<BudgetRow> {};

TEST_P(RealtimeBudget, CountsACallLongerThanItsBlock) {
  const BudgetRow& row = GetParam();
  auto channel = MetricPublisher::with_metrics(1.0f);
  OpenTelemetryData fill;
  fill.process_calls = 1;
  fill.frame_size = row.frame_size;
  fill.sample_rate = row.sample_rate;
  run_call(&channel.publisher, row.elapsed_ns, fill);
  const OpenTelemetryData* got = channel.reader.read_updated();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->realtime_violations, row.violations);
  // A negative duration is expected as 0; converted straight to unsigned it would become a huge
  // number and ruin both the sum and the peak.
  const std::uint64_t elapsed = row.elapsed_ns < 0 ? 0 : row.elapsed_ns;
  EXPECT_EQ(got->process_duration_sum_ns, elapsed);
  EXPECT_EQ(got->process_duration_max_ns, elapsed);
}

// run_call adds the elapsed time to a start of 1'000'000, so this is the longest call whose end
// still fits in a signed 64-bit clock.
constexpr std::int64_t kLongest = std::numeric_limits<std::int64_t>::max() - 1'000'000;

// The budget is frame_size x 10^9 / sample_rate, and only a strictly longer call counts:
// 10'000'000 ns for 480 samples at 48 kHz is within it, one more is not. A block of 0 samples has
// a budget of 0, so 1 ns already counts, while a rate of 0 gives no budget at all.
INSTANTIATE_TEST_SUITE_P(
    Updater, RealtimeBudget,
    ::testing::Values(
        // 480 samples at 48 kHz: 10 ms.
        BudgetRow{"exactly_the_budget", 480, 48000, 10'000'000, 0},
        BudgetRow{"one_ns_over", 480, 48000, 10'000'001, 1},
        BudgetRow{"well_under", 480, 48000, 1'000, 0},
        // 160 samples at 44.1 kHz: 3 628 117.9 ns, truncated to 3 628 117.
        BudgetRow{"fractional_budget_under", 160, 44100, 3'628'117, 0},
        BudgetRow{"fractional_budget_over", 160, 44100, 3'628'118, 1},
        BudgetRow{"rate_zero_never_counts", 480, 0, kLongest, 0},
        BudgetRow{"block_size_zero", 0, 16000, 1, 1},
        // frame_size x 10^9 = 2^64 + 290 448 384: a wrapped product would make the budget
        // 0.29 s instead of 584 years.
        BudgetRow{"huge_block_does_not_wrap", 18'446'744'074u, 1, kLongest, 0},
        BudgetRow{"clock_went_backwards", 480, 48000, -5'000, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TelemetryUpdaterDeathTest, FinishingWithAWriterButNoDataIsFatal) {
  auto channel = MetricPublisher::with_metrics(1.0f);
  EXPECT_DEATH(
      {
        Updater updater(nullptr);  // opened without the session
        updater.finish(&channel.publisher);
      },
      "otel should be initialized");
}

TEST(TelemetryUpdater, AnUpdaterPairAllocatesNothing) {
  auto channel = MetricPublisher::with_metrics(1.0f);
  MetricPublisher off;
  // Without working counting, the zero expected at the end would prove nothing.
  ASSERT_TRUE(testing_support::allocation_counting_available());
  // Starts after the channel exists, because creating its buffer allocates.
  testing_support::AllocationCounter counter;
  for (int i = 0; i < 1000; ++i) {
    TelemetryUpdater updater(&channel.publisher);
    updater.data()->process_calls = 1;
    updater.data()->sample_rate = 48000;
    updater.data()->frame_size = 480;
    updater.finish(&channel.publisher);
    // Taking only every third time covers both ways to publish: call 1 follows a take and starts
    // anew, calls 2 and 3 merge with what is still untaken.
    if (i % 3 == 0) (void)channel.reader.read_updated();
    TelemetryUpdater idle(&off);
    idle.finish(&off);
  }
  EXPECT_EQ(counter.count(), 0u);
}

// The audio thread finishes calls while the telemetry side takes snapshots under its
// mutex: every call is counted exactly once, and the audio side never waits.
TEST(TelemetryUpdaterThreaded, EveryCallIsCountedOnce) {
  constexpr std::uint64_t kCalls = 100000;
  auto channel = MetricPublisher::with_metrics(1.0f);
  std::mutex reader_mutex;
  std::atomic<bool> done{false};
  std::thread audio([&] {
    for (std::uint64_t i = 1; i <= kCalls; ++i) {
      TelemetryUpdater updater(&channel.publisher);
      OpenTelemetryData* d = updater.data();
      d->process_calls = 1;
      d->input_clipping_samples = 2;
      d->processed_ms = i;
      d->sample_rate = 48000;
      d->frame_size = 480;
      updater.finish(&channel.publisher);
    }
    // The release store pairs with the acquire load in the loop below, though the final count
    // relies on join() and the last take.
    done.store(true, std::memory_order_release);
  });
  std::uint64_t calls = 0, clipped = 0, newest = 0, backwards = 0;
  const auto take = [&] {
    std::lock_guard<std::mutex> lock(reader_mutex);
    if (const OpenTelemetryData* d = channel.reader.read_updated()) {
      calls += d->process_calls;
      clipped += d->input_clipping_samples;
      // processed_ms is replaced and not summed on merging, so it must never fall from one
      // snapshot to the next.
      if (d->processed_ms < newest) ++backwards;
      newest = d->processed_ms;
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
    take();
  }
  audio.join();
  // Picks up what was published after the loop's last take; without it the final calls could be
  // missing from the sums.
  take();
  EXPECT_EQ(calls, kCalls);
  EXPECT_EQ(clipped, 2 * kCalls);
  EXPECT_EQ(newest, kCalls);
  EXPECT_EQ(backwards, 0u);
}

}  // namespace
}  // namespace qor_sdk_telemetry
