/*
 * Drives UserMetrics against a loopback HTTP server and checks either the requests that arrive,
 * decoded by protoc, or the batch that collect() returns. The fixture holds one publisher and one
 * UserMetrics joined by a snapshot channel: a test writes a snapshot on its own thread, then runs
 * the collection on the io thread and waits for it. make() has to succeed before a snapshot is
 * published or collected, since it builds both ends. The cases cover cumulative export over
 * several snapshots, instruments left out for lack of usable input, silence when nothing was
 * published, resending after a failure, and refused exporter settings.
 */
#include "qor-sdk-telemetry/user_metrics.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cmath>
#include <map>

#include "qor-sdk-telemetry/http/testing/io_thread.hpp"
#include "qor-sdk-telemetry/http/testing/loopback.hpp"
#include "qor-sdk-telemetry/otlp_test_support.hpp"
#include "qor-sdk-telemetry/telemetry_updater.hpp"

namespace qor_sdk_telemetry {
namespace {

using namespace std::chrono_literals;
using qor_http::testing::LoopbackServer;
using test_support::parse_text;
using test_support::protoc_decode;
using test_support::TextMessage;
// Upper limit for things that must happen. The test that expects no request uses a short wait of
// its own, because it has to sit that wait out.
constexpr auto kWait = 20s;

// One UserMetrics on its own io thread, fed through a publisher the test writes.
class UserMetricsTest : public ::testing::Test {
 protected:
  // Destroys the metrics on the io thread they were built and used on, while that thread still
  // runs. Left to the fixture's destructor, they would be destroyed on the test thread after the
  // io thread had stopped.
  void TearDown() override {
    io_thread_.run([this] { metrics_.reset(); });
    io_thread_.stop();
  }

  // Builds a new publisher and the metrics that read from it, and returns false when create()
  // gives null. The endpoint argument replaces any endpoint already in env.
  bool make(const std::string& endpoint, std::map<std::string, std::string> env = {}) {
    env["OTEL_EXPORTER_OTLP_METRICS_ENDPOINT"] = endpoint;
    auto channel = MetricPublisher::with_metrics(0.0001f);
    publisher_.emplace(std::move(channel.publisher));
    // Answers from the given map alone, so exporter variables set in the real environment cannot
    // change a test's outcome. The map is captured by value and does not depend on the parameter's
    // lifetime.
    const EnvLookup lookup = [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    io_thread_.run([&] {
      metrics_ = UserMetrics::create(io_thread_.io(), {"room-7", "0.23.0-py", "vextal-l-16khz"},
                                     std::move(channel.reader), lookup);
    });
    return metrics_ != nullptr;
  }

  // Fills the writer's back buffer first and publishes it second; a collection can pick the
  // snapshot up only after the second step.
  void publish(const OpenTelemetryData& s) {
    publisher_->metric_writer->back_mut() = s;
    publisher_->metric_writer->publish();
  }

  // Starts the coroutine on the io thread and blocks the test thread until it ends. A failed
  // ASSERT returns from this helper only, so the calling test carries on. get() rethrows an
  // exception that escaped the coroutine.
  template <class MakeAwaitable>
  void await(MakeAwaitable make_awaitable) {
    std::future<void> done = asio::co_spawn(io_thread_.io(), make_awaitable(), asio::use_future);
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    done.get();
  }
  void collect_and_export() {
    await([this] { return metrics_->collect_and_export(); });
  }
  // Runs the collection on the io thread, like the exports, and hands the batch back to the test
  // thread.
  MetricBatch collect() {
    MetricBatch batch;
    io_thread_.run([&] { batch = metrics_->collect(); });
    return batch;
  }

  // Declared first so that it is destroyed last, after the publisher and the metrics.
  qor_http::testing::IoThread io_thread_;
  std::optional<MetricPublisher> publisher_;
  std::unique_ptr<UserMetrics> metrics_;
};

// A snapshot in which the conditional instruments all have usable input. The average is 4000 ns /
// 4 calls = 1000 ns, and the SNR is 10 * log10(1000 / 10) = 20 dB.
OpenTelemetryData first_snapshot() {
  OpenTelemetryData s;
  s.process_calls = 4;
  s.speech_duration_ms = 1500;
  s.input_clipping_samples = 3;
  s.output_clipping_samples = 5;
  s.signal_power = 1000;
  s.noise_power = 10;  // 20 dB
  s.process_duration_sum_ns = 4000;
  s.process_duration_max_ns = 1600;
  s.realtime_violations = 2;
  s.processed_ms = 2500;
  s.vad_created = true;
  s.sample_rate = 48000;
  s.frame_size = 480;
  s.output_delay = 960;
  s.enhancement_level = 0.75f;
  s.bypass = true;
  return s;
}

// A metric as protoc decoded it.
struct Seen {
  std::string kind;   // "gauge" or "sum"
  std::string value;  // as printed: as_int or as_double
  // Both pointers refer into the decoded request, which must outlive their use.
  const TextMessage* metric;
  const TextMessage* point;
};

// Indexes the metrics of a request by name and, when asked, lists the names in export order. A
// repeated name would overwrite its map entry but still lengthen the list, so comparing the list's
// size catches duplicates.
std::map<std::string, Seen> decoded_metrics(const TextMessage& request,
                                            std::vector<std::string>* order = nullptr) {
  std::map<std::string, Seen> out;
  const TextMessage& rm = request.child("resource_metrics");
  for (const TextMessage* m : rm.child("scope_metrics").all("metrics")) {
    const std::string kind = m->all("gauge").empty() ? "sum" : "gauge";
    const TextMessage& data = m->child(kind);
    const auto points = data.all("data_points");
    EXPECT_EQ(points.size(), 1u) << m->field("name");
    if (points.empty()) continue;
    const TextMessage* p = points[0];
    // The number is a oneof in OTLP, so an integer zero is still printed, and presence tells the
    // two types apart.
    out[m->field("name")] = {kind, p->has("as_int") ? p->field("as_int") : p->field("as_double"), m,
                             p};
    if (order) order->push_back(m->field("name"));
  }
  return out;
}

TEST_F(UserMetricsTest, ExportsTheInstrumentsOfEachSnapshotCumulatively) {
  LoopbackServer server("http");
  ASSERT_TRUE(make(server.url("/v1/metrics")));
  publish(first_snapshot());
  collect_and_export();
  collect_and_export();  // nothing new published
  // Changes the snapshot so that each rule shows in the third request: violations add up to 2 + 1
  // = 3, input clipping to 3 + 4 = 7 and output clipping to 5 + 0 = 5. With no signal, no calls
  // and a zero maximum, those gauges are not recorded and keep 20, 1000 and 1600.
  OpenTelemetryData second = first_snapshot();
  second.realtime_violations = 1;
  second.input_clipping_samples = 4;
  second.output_clipping_samples = 0;
  second.signal_power = 0;   // no SNR this interval
  second.process_calls = 0;  // no average this interval
  second.process_duration_max_ns = 0;
  second.processed_ms = 3100;
  second.output_delay = 480;
  second.bypass = false;
  second.enhancement_level = 0.25f;
  publish(second);
  collect_and_export();
  ASSERT_TRUE(server.wait_for_requests(3, kWait));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(metrics_->pending_batch(), nullptr);

  // Name, kind, unit and value of every instrument, in creation order.
  struct Expected {
    const char* name;
    const char* kind;
    const char* unit;
    const char* value;
  };
  const std::vector<Expected> first = {
      {"usage.processed", "gauge", "ms", "2500"},
      {"audio.sample_rate", "gauge", "Hz", "48000"},
      {"audio.channels", "gauge", "", "1"},
      {"audio.frame_size", "gauge", "{samples}", "480"},
      {"processor.enhancement_level", "gauge", "", "0.75"},
      {"processor.bypass", "gauge", "", "1"},
      {"processor.vad_created", "gauge", "", "1"},
      {"experimental.processor.realtime_violations", "sum", "", "2"},
      {"experimental.processor.process_duration_avg", "gauge", "ns", "1000"},
      {"experimental.processor.process_duration_max", "gauge", "ns", "1600"},
      {"experimental.vad.speech_duration", "gauge", "ms", "1500"},
      {"experimental.audio.input_clipping_samples", "sum", "{samples}", "3"},
      {"experimental.audio.output_clipping_samples", "sum", "{samples}", "5"},
      {"experimental.audio.snr", "gauge", "dB", "20"},
      {"processor.output_delay", "gauge", "{samples}", "960"},
  };
  // Gauges keep their last recorded value, counters add up; the output delay appears
  // only when a snapshot was observed.
  std::vector<Expected> unchanged(first.begin(), first.end() - 1);
  const std::vector<Expected> third = {
      {"usage.processed", "gauge", "ms", "3100"},
      {"audio.sample_rate", "gauge", "Hz", "48000"},
      {"audio.channels", "gauge", "", "1"},
      {"audio.frame_size", "gauge", "{samples}", "480"},
      {"processor.enhancement_level", "gauge", "", "0.25"},
      {"processor.bypass", "gauge", "", "0"},
      {"processor.vad_created", "gauge", "", "1"},
      {"experimental.processor.realtime_violations", "sum", "", "3"},
      {"experimental.processor.process_duration_avg", "gauge", "ns", "1000"},
      {"experimental.processor.process_duration_max", "gauge", "ns", "1600"},
      {"experimental.vad.speech_duration", "gauge", "ms", "1500"},
      {"experimental.audio.input_clipping_samples", "sum", "{samples}", "7"},
      {"experimental.audio.output_clipping_samples", "sum", "{samples}", "5"},
      {"experimental.audio.snr", "gauge", "dB", "20"},
      {"processor.output_delay", "gauge", "{samples}", "480"},
  };
  // Indexed by request number, in the order of the three exports.
  const std::vector<Expected>* expected[] = {&first, &unchanged, &third};

  for (std::size_t r = 0; r < 3; ++r) {
    SCOPED_TRACE("request " + std::to_string(r));
    EXPECT_EQ(requests[r].path, "/v1/metrics");
    const TextMessage request = parse_text(protoc_decode(requests[r].body));
    const TextMessage& rm = request.child("resource_metrics");
    const auto resource_attributes = rm.child("resource").all("attributes");
    ASSERT_EQ(resource_attributes.size(), 1u);
    EXPECT_EQ(resource_attributes[0]->field("key"), "service.name");
    EXPECT_EQ(resource_attributes[0]->child("value").field("string_value"), "qor-sdk");
    ASSERT_EQ(rm.all("scope_metrics").size(), 1u);
    const TextMessage& scope = rm.child("scope_metrics").child("scope");
    // Comparing the whole field list also rules out further scope fields such as a version.
    EXPECT_EQ(scope.fields,
              (std::vector<std::pair<std::string, std::string>>{{"name", "qor_usage"}}));

    std::vector<std::string> order;
    const auto seen = decoded_metrics(request, &order);
    ASSERT_EQ(order.size(), expected[r]->size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      const Expected& e = (*expected[r])[i];
      EXPECT_EQ(order[i], e.name);
      const Seen& s = seen.at(e.name);
      EXPECT_EQ(s.kind, e.kind) << e.name;
      EXPECT_EQ(s.metric->field("unit"), e.unit) << e.name;
      EXPECT_EQ(s.value, e.value) << e.name;
      // The position can index kInstruments because the names were just matched in creation order.
      // The output delay comes last, so leaving it out shifts no other index.
      EXPECT_EQ(s.metric->field("description"), kInstruments[i].description) << e.name;
      EXPECT_EQ(test_support::string_attributes(*s.point),
                (std::vector<std::pair<std::string, std::string>>{{"session.id", "room-7"},
                                                                  {"sdk.version", "0.23.0-py"},
                                                                  {"model.id", "vextal-l-16khz"}}))
          << e.name;
      EXPECT_LE(std::stoull(s.point->field("start_time_unix_nano")),
                std::stoull(s.point->field("time_unix_nano")));
      if (s.kind == "sum") {
        EXPECT_EQ(s.metric->child("sum").field("aggregation_temporality"),
                  "AGGREGATION_TEMPORALITY_CUMULATIVE");
        EXPECT_EQ(s.metric->child("sum").field("is_monotonic"), "true");
      }
    }
  }
}

// Checks one snapshot per row on a fresh instance. An empty snr or avg means that the instrument
// must be missing from the batch, not that it is zero.
TEST_F(UserMetricsTest, ConditionalInstruments) {
  struct Row {
    const char* what;
    double signal, noise;
    std::uint64_t calls, sum_ns, max_ns;
    std::optional<double> snr, avg;
    bool has_max;
  };
  // In the first row 2 / 8 = 0.25 gives about -6.02 dB and 900 / 3 gives 300 ns. Zero signal would
  // give minus infinity, and zero noise is not positive, so neither yields a point. In the last
  // row 1 / 1 gives 0 dB, which is a real value and must be present.
  const Row rows[] = {
      {"finite SNR", 2.0, 8.0, 3, 900, 400, 10 * std::log10(0.25), 300.0, true},
      {"no signal", 0.0, 5.0, 1, 10, 10, std::nullopt, 10.0, true},
      {"no noise", 5.0, 0.0, 1, 10, 10, std::nullopt, 10.0, true},
      {"both zero", 0.0, 0.0, 1, 10, 10, std::nullopt, 10.0, true},
      {"no calls, no duration", 1.0, 1.0, 0, 0, 0, 0.0, std::nullopt, false},
  };
  LoopbackServer server("http");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Drops the old metrics, and the reader inside them, before make() replaces the publisher at
    // the other end. The new instance holds no gauge value from the previous row.
    io_thread_.run([this] { metrics_.reset(); });
    ASSERT_TRUE(make(server.url("/v1/metrics")));
    OpenTelemetryData s;
    s.signal_power = row.signal;
    s.noise_power = row.noise;
    s.process_calls = row.calls;
    s.process_duration_sum_ns = row.sum_ns;
    s.process_duration_max_ns = row.max_ns;
    publish(s);
    const MetricBatch batch = collect();
    std::map<std::string, otlp::NumberDataPoint> points;
    for (const auto& m : batch.resource_metrics.at(0).scope_metrics.at(0).metrics) {
      const auto& data = std::holds_alternative<otlp::Gauge>(m.data)
                             ? std::get<otlp::Gauge>(m.data).data_points
                             : std::get<otlp::Sum>(m.data).data_points;
      points[m.name] = data.at(0);
    }
    // Reads instruments of type double only: std::get would throw on an integer point. The maximum
    // duration is therefore checked by its presence below.
    const auto value = [&](const char* name) -> std::optional<double> {
      auto it = points.find(name);
      if (it == points.end()) return std::nullopt;
      return std::get<double>(it->second.value);
    };
    EXPECT_EQ(value("experimental.audio.snr").has_value(), row.snr.has_value());
    if (row.snr) {
      EXPECT_NEAR(*value("experimental.audio.snr"), *row.snr, 1e-12);
    }
    EXPECT_EQ(value("experimental.processor.process_duration_avg"), row.avg);
    EXPECT_EQ(points.count("experimental.processor.process_duration_max"), row.has_max ? 1u : 0u);
  }
  EXPECT_EQ(server.requests().size(), 0u) << "collect() alone exports nothing";
}

// With nothing recorded, the collection is empty and leaves nothing pending, so the flush has no
// batch to resend and its own last collection is empty too.
TEST_F(UserMetricsTest, NothingPublishedSendsNothing) {
  LoopbackServer server("http");
  ASSERT_TRUE(make(server.url("/v1/metrics")));
  collect_and_export();
  await([this] { return metrics_->flush(); });
  EXPECT_FALSE(server.wait_for_requests(1, 300ms));
  EXPECT_EQ(metrics_->pending_batch(), nullptr);
}

// Expects three requests: the refused export, the flush's resend, and the flush's last collection.
// The exact count also shows that a refused export is not repeated within the same call.
TEST_F(UserMetricsTest, AFailedExportStaysPendingAndTheFlushSendsItAgain) {
  LoopbackServer server("http");
  ASSERT_TRUE(make(server.url("/status/503")));
  publish(first_snapshot());
  collect_and_export();
  const auto pending = metrics_->pending_batch();
  ASSERT_NE(pending, nullptr);
  await([this] { return metrics_->flush(); });
  ASSERT_TRUE(server.wait_for_requests(3, kWait));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Equal bytes mean equal timestamps too, so the batch was kept and not collected anew.
  EXPECT_EQ(requests[1].body, requests[0].body) << "the flush resends the pending batch as it was";
  // Then one more collection: no new snapshot, so no output delay.
  const auto last = decoded_metrics(parse_text(protoc_decode(requests[2].body)));
  EXPECT_EQ(last.size(), kInstrumentCount - 1);
  EXPECT_EQ(last.count("processor.output_delay"), 0u);
}

// Both an unaccepted compression setting and a malformed endpoint make create() return null. No
// metrics object exists afterwards, and TearDown resets an empty pointer.
TEST_F(UserMetricsTest, NoExporterNoMetrics) {
  LoopbackServer server("http");
  EXPECT_FALSE(make(server.url("/v1/metrics"), {{"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}}));
  EXPECT_FALSE(make("not a url"));
}

}  // namespace
}  // namespace qor_sdk_telemetry
