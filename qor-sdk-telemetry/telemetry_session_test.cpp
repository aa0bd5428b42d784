/*
 * Exercises metrics sessions against a loopback HTTP server. A test points the exporter at the
 * server through the environment, creates a session and publishes calls through the session's
 * publisher. The telemetry thread collects and exports them, and the assertions read the request
 * bodies the server received. The executor's counters belong to the whole process, so each test
 * has to end its sessions before TearDown checks for zero.
 */
#include "qor-sdk-telemetry/telemetry_session.hpp"

#include <gtest/gtest.h>
#include <asio/post.hpp>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "qor-sdk-telemetry/http/testing/loopback.hpp"
#include "qor-sdk-telemetry/otlp_test_support.hpp"
#include "testing/support/alloc_counter.hpp"

namespace qor_sdk_telemetry {
namespace {

using namespace std::chrono_literals;
using qor_http::testing::LoopbackServer;
using test_support::metric_values;
// Upper bound for waits that should succeed. They return as soon as their condition holds, so the
// length only costs time when a test fails.
constexpr auto kWait = 20s;

// Linux keeps one entry per live thread of the process in /proc/self/task, so counting entries
// counts threads.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

SharedTelemetryExecutor& executor() {
  auto r = SharedTelemetryExecutor::global();
  QOR_CHECK(r.ok(), "the telemetry executor did not start");
  return *r.value();
}

// Holds the telemetry thread until released (bounded), so that a session's first tick
// runs only after the calls a test makes.
class TelemetryThreadHold {
 public:
  // The posted handler blocks the telemetry thread inside wait_for, so work queued after it has to
  // wait. It captures the shared_future by value, which keeps the shared state alive even if this
  // object is destroyed before the handler runs.
  TelemetryThreadHold() {
    std::shared_future<void> released = release_.get_future().share();
    asio::post(executor().handle(), [released] { (void)released.wait_for(kWait); });
  }
  ~TelemetryThreadHold() { release(); }
  void release() {
    // A second set_value on the same promise would throw, so the flag lets an explicit release be
    // followed by the one in the destructor.
    if (!done_) release_.set_value();
    done_ = true;
  }

 private:
  std::promise<void> release_;
  bool done_ = false;
};

// The exporter of every session reads the process environment on the telemetry thread;
// it is set before sessions start and cleared only after every session has ended.
class TelemetrySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a proxy configured on the host, exports could be routed away from the loopback server.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"})
      unsetenv(v);
  }
  void TearDown() override {
    // Runs after the test body's local sessions are destroyed. Zero running tasks also means that
    // no session task is still reading the environment when the variables are removed below.
    EXPECT_EQ(executor().live_handles()->load(), 0u);
    EXPECT_EQ(executor().running_tasks()->load(), 0u);
    unsetenv("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT");
    unsetenv("OTEL_EXPORTER_OTLP_METRICS_TIMEOUT");
  }
  // Call this before make(), because the session's exporter reads these variables on its own
  // thread. A null timeout_ms leaves the timeout variable unset.
  static void export_to(const LoopbackServer& server, const std::string& path,
                        const char* timeout_ms = nullptr) {
    setenv("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", server.url(path).c_str(), 1);
    if (timeout_ms != nullptr) setenv("OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", timeout_ms, 1);
  }
  static OpenTelemetryConfig enabled(std::uint64_t interval_ms,
                                     std::optional<std::string> id = std::nullopt) {
    OpenTelemetryConfig c;
    c.enabled = true;
    c.session_id = std::move(id);
    // Splits milliseconds into whole seconds and leftover nanoseconds: 50 gives {0, 50'000'000}
    // and 3'600'000 gives {3600, 0}. The remainder is at most 999, so the nanoseconds fit 32 bits.
    c.export_interval = {interval_ms / 1000,
                         static_cast<std::uint32_t>(interval_ms % 1000 * 1'000'000)};
    c.snr_speech_threshold = 0.0001f;
    return c;
  }
  static TelemetrySession make(const OpenTelemetryConfig& config,
                               std::string_view model = "vextal-l-16khz") {
    auto r = TelemetrySession::create(config, model);
    QOR_CHECK(r.ok(), "session creation failed");
    return std::move(r).value();
  }
};

// One process call as the processor makes it.
void process_call(TelemetrySession& session, const OpenTelemetryData& fill) {
  // With metrics off the publisher is null, so data() returns null and finish() returns at once.
  // The same helper therefore works for inert sessions too.
  TelemetryUpdater updater(session.publisher());
  if (OpenTelemetryData* d = updater.data()) *d = fill;
  // Overwrites the duration fields of the fill with the measured time, and merges with the
  // previous snapshot if the reader has not taken it yet.
  updater.finish(session.publisher());
}

// processed_ms is a running total supplied by the caller, while the clipping counts belong to this
// one call and are added up across calls.
OpenTelemetryData call(std::uint64_t processed_ms, float level, bool bypass) {
  OpenTelemetryData d;
  d.process_calls = 1;
  d.processed_ms = processed_ms;
  d.sample_rate = 16000;
  // 160 samples at 16000 Hz give a real-time budget of 10'000'000 ns, so a process call has to
  // take longer than 10 ms to count as a violation.
  d.frame_size = 160;
  d.output_delay = 320;
  d.enhancement_level = level;
  d.bypass = bypass;
  d.input_clipping_samples = 2;
  d.output_clipping_samples = 1;
  d.signal_power = 40;
  d.noise_power = 4;  // 10 dB
  return d;
}

TEST_F(TelemetrySessionTest, ExportsAtOnceAndOnceMoreAtTermination) {
  LoopbackServer server("http");
  export_to(server, "/v1/metrics");
  auto hold = std::make_unique<TelemetryThreadHold>();
  // The one-hour interval keeps periodic exports out of the way, leaving just the first export and
  // the final one to count.
  TelemetrySession session = make(enabled(3'600'000, "room-7"));
  ASSERT_NE(session.publisher(), nullptr);
  ASSERT_NE(session.lifecycle(), nullptr);
  for (int i = 1; i <= 3; ++i) process_call(session, call(10 * i, 0.5f, false));
  hold.reset();  // the first tick finds the three calls

  ASSERT_TRUE(server.wait_for_requests(1, kWait));
  const auto first = metric_values(server.requests()[0].body);
  // The last total wins: calls with 10, 20 and 30 give 30, not 60.
  EXPECT_EQ(first.at("usage.processed"), "30");
  EXPECT_EQ(first.at("audio.sample_rate"), "16000");
  EXPECT_EQ(first.at("audio.frame_size"), "160");
  EXPECT_EQ(first.at("audio.channels"), "1");
  EXPECT_EQ(first.at("processor.enhancement_level"), "0.5");
  EXPECT_EQ(first.at("processor.bypass"), "0");
  EXPECT_EQ(first.at("processor.vad_created"), "0");
  EXPECT_EQ(first.at("processor.output_delay"), "320");
  // Clipping adds up over the three calls: 3 x 2 input samples here and 3 x 1 output samples
  // below.
  EXPECT_EQ(first.at("experimental.audio.input_clipping_samples"), "6");
  EXPECT_EQ(first.at("experimental.audio.output_clipping_samples"), "3");
  EXPECT_EQ(first.at("experimental.audio.snr"), "10");
  EXPECT_EQ(first.at("experimental.processor.realtime_violations"), "0");
  EXPECT_EQ(first.count("experimental.processor.process_duration_avg"), 1u);
  EXPECT_EQ(first.at("attributes of usage.processed"),
            "session.id=room-7;sdk.version=0.23.0-c;model.id=vextal-l-16khz;");

  // Two more calls, in bypass with no SNR: the final export has the grown totals.
  OpenTelemetryData bypassed = call(70, 0.9f, true);
  bypassed.signal_power = 0;
  process_call(session, bypassed);
  process_call(session, bypassed);
  session.terminate_session();
  EXPECT_EQ(executor().running_tasks()->load(), 0u)
      << "the last termination waits for the final export";
  // No wait is needed, because this was the only live session and its termination returned only
  // after the task had finished.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto last = metric_values(requests[1].body);
  EXPECT_EQ(last.at("usage.processed"), "70");
  EXPECT_EQ(last.at("processor.bypass"), "1");
  EXPECT_EQ(last.at("processor.enhancement_level"), "0.89999997615814209");  // 0.9f widened
  // The 6 samples already exported plus 2 from each of the two new calls. The totals continue
  // across exports instead of restarting.
  EXPECT_EQ(last.at("experimental.audio.input_clipping_samples"), "10");
  EXPECT_EQ(last.at("experimental.audio.output_clipping_samples"), "5");

  // Terminating again, and destroying the session, export and wait for nothing more.
  session.terminate_session();
  // The instance keeps publishing after its session ended; nobody reads it.
  process_call(session, call(80, 0.5f, false));
  { TelemetrySession gone = std::move(session); }
  EXPECT_FALSE(server.wait_for_requests(3, 300ms));
}

TEST_F(TelemetrySessionTest, ExportsAtItsInterval) {
  LoopbackServer server("http");
  export_to(server, "/v1/metrics");
  TelemetrySession session = make(enabled(50));
  process_call(session, call(10, 0.5f, false));
  // Four requests can't come from the first and final exports alone, so the interval timer must
  // have fired repeatedly.
  EXPECT_TRUE(server.wait_for_requests(4, kWait));
  const auto values = metric_values(server.requests()[0].body);
  EXPECT_EQ(values.at("attributes of audio.sample_rate"),
            "session.id=unknown;sdk.version=0.23.0-c;model.id=vextal-l-16khz;");
}

TEST_F(TelemetrySessionTest, DisabledSessionIsInert) {
  LoopbackServer server("http");
  export_to(server, "/v1/metrics");
  OpenTelemetryConfig off = enabled(10);
  off.enabled = false;
  // Taken after the server is created, so threads already running by then, including a telemetry
  // thread started by an earlier test, appear in both counts.
  const std::size_t threads = thread_count();
  {
    TelemetrySession session = make(off);
    EXPECT_EQ(session.publisher(), nullptr);
    EXPECT_EQ(session.lifecycle(), nullptr);
    EXPECT_EQ(thread_count(), threads);
    process_call(session, call(10, 0.5f, false));
    session.terminate_session();
    session.terminate_session();
  }
  // Even a failed executor start does not matter to a disabled session.
  EXPECT_TRUE(
      detail::create_session(qor_common::unexpected(TelemetryError::ExecutorStart), off, "m").ok());
  // At the configured 10 ms interval a running task would have had about 30 chances to export in
  // this time.
  EXPECT_FALSE(server.wait_for_requests(1, 300ms));
}

TEST_F(TelemetrySessionTest, ExecutorStartFailureChangesNoCounter) {
  // The counters themselves are checked by TearDown, which expects both to be zero.
  auto r = detail::create_session(qor_common::unexpected(TelemetryError::ExecutorStart),
                                  enabled(10), "m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), TelemetryError::ExecutorStart);
}

TEST_F(TelemetrySessionTest, OnlyTheLastLiveSessionsTerminationWaits) {
  // Every export hangs until the exporter's limit, so a task ends only well after its
  // termination.
  LoopbackServer server("http");
  export_to(server, "/slow/20000", "600");
  TelemetrySession a = make(enabled(3'600'000));
  TelemetrySession b = make(enabled(3'600'000));
  process_call(a, call(10, 0.5f, false));
  process_call(b, call(10, 0.5f, false));

  a.terminate_session();
  // The two counters part here: live_handles falls during the terminating call, running_tasks only
  // when a task ends. A's export is still held up by the 600 ms limit, so both tasks count as
  // running.
  EXPECT_EQ(executor().live_handles()->load(), 1u);
  EXPECT_EQ(executor().running_tasks()->load(), 2u) << "A's termination returned without waiting";
  a.terminate_session();
  EXPECT_EQ(executor().live_handles()->load(), 1u) << "a second termination does nothing";

  b.terminate_session();
  EXPECT_EQ(executor().running_tasks()->load(), 0u) << "the last termination waited for both tasks";
  // Each terminated session draws a ticket that its task settles on ending, so none may be left
  // once the wait is over.
  EXPECT_TRUE(executor().ending_tasks()->unfinished.empty());
}

TEST_F(TelemetrySessionTest, ACreationDuringTheLastTerminationIsNotWaitedFor) {
  LoopbackServer server("http");
  export_to(server, "/slow/20000", "800");
  TelemetrySession a = make(enabled(3'600'000));
  process_call(a, call(10, 0.5f, false));
  // Needs its own thread because the call blocks. The future from std::async joins in its
  // destructor, and it is declared after A, so A outlives the call even if an assertion returns
  // early.
  std::future<void> ended = std::async(std::launch::async, [&] { a.terminate_session(); });

  // Once A is no longer live, its termination is waiting for A's final export.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // The 800 ms export limit leaves time to create B while A's termination is still waiting.
  while (executor().live_handles()->load() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(executor().live_handles()->load(), 0u);
  TelemetrySession b = make(enabled(3'600'000));

  // The waiter ends with A's task, while B lives on (it would end only when terminated,
  // here by this very thread after the wait).
  ASSERT_EQ(ended.wait_for(kWait), std::future_status::ready)
      << "the last termination waited for B";
  EXPECT_FALSE(b.lifecycle()->terminated());
  EXPECT_EQ(executor().running_tasks()->load(), 1u);
  // B is now the last live session, so this waits for its task and leaves the counters at zero for
  // TearDown.
  b.terminate_session();
}

TEST_F(TelemetrySessionTest, TerminationDuringAHangingExportCancelsIt) {
  LoopbackServer server("http");
  // Must match the exporter limit passed as text below, since the time bound is computed from it.
  constexpr auto kTimeout = 1000ms;
  export_to(server, "/slow/20000", "1000");
  auto hold = std::make_unique<TelemetryThreadHold>();
  TelemetrySession session = make(enabled(3'600'000));
  process_call(session, call(10, 0.5f, false));
  hold.reset();
  ASSERT_TRUE(server.wait_for_requests(1, kWait));  // the first export now hangs

  // The bound below is 2800 ms: two full timeouts of 1000 ms plus 800 ms of slack, still short of
  // the 3000 ms that three timeouts would take.
  const auto t0 = std::chrono::steady_clock::now();
  session.terminate_session();
  const auto took = std::chrono::steady_clock::now() - t0;
  // The hanging export is cancelled at once; the flush's resend and its last collection
  // each wait at most one export timeout (a third would mean no cancellation).
  EXPECT_LT(took, 2 * kTimeout + kTimeout * 4 / 5);
  const auto requests = server.requests();
  // The hanging export, its resend and the last collection.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].body, requests[0].body) << "the cancelled batch is sent again";
  EXPECT_EQ(metric_values(requests[2].body).count("processor.output_delay"), 0u)
      << "then one more collection";
}

TEST_F(TelemetrySessionTest, UpdaterPairsAllocateNothingWhileTheSessionExports) {
  LoopbackServer server("http");
  export_to(server, "/v1/metrics");
  // A 1 ms interval makes the reader take snapshots during the loop, so publishing can meet both
  // read and unread ones.
  TelemetrySession session = make(enabled(1));
  process_call(session, call(10, 0.5f, false));
  // Makes sure exporting is under way before allocations are counted.
  ASSERT_TRUE(server.wait_for_requests(1, kWait));
  testing_support::AllocationCounter allocations;
  for (int i = 0; i < 20000; ++i) process_call(session, call(10 + i, 0.5f, i % 2 == 0));
  if (testing_support::allocation_counting_available()) {
    EXPECT_EQ(allocations.count(), 0u);
  }
}

TEST(TelemetrySessionText, IntervalAndSessionId) {
  EXPECT_EQ(detail::export_period({0, 0}), 60s);
  EXPECT_EQ(detail::export_period({1, 500'000'000}), 1500ms);
  // Only an interval of exactly zero selects the 60 s default; a single nanosecond is kept as it
  // is.
  EXPECT_EQ(detail::export_period({0, 1}), 1ns);
  // The cap is 3'162'240'000 s, about 3.2 x 10^18 ns, which fits a signed 64-bit nanosecond count.
  // The requested number of seconds would not.
  EXPECT_EQ(detail::export_period({~0ull, 0}), std::chrono::seconds(100ull * 366 * 24 * 3600));
  EXPECT_EQ(detail::session_id_text(std::nullopt), "unknown");
  EXPECT_EQ(detail::session_id_text(std::string("")), "");
  EXPECT_EQ(detail::session_id_text(std::string("room-7")), "room-7");
}

}  // namespace
}  // namespace qor_sdk_telemetry
