/*
 * Tests the protobuf encoding, the reading of settings and whole exports to loopback servers.
 * Encoded bytes are decoded by protoc_decode and compared as text, so the expected output does not
 * come from the encoder under test. Settings tests pass a map in place of the environment; the
 * wire tests set real process variables where a map would not reach the code. The wire fixture
 * builds, uses and destroys its exporter through io_thread_, which fixes the order of its
 * teardown.
 */
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "qor-sdk-telemetry/http/testing/io_thread.hpp"
#include "qor-sdk-telemetry/http/testing/loopback.hpp"
#include "qor-sdk-telemetry/http/testing/trust_for_tests.hpp"
#include "qor-sdk-telemetry/otlp_exporter.hpp"
#include "qor-sdk-telemetry/otlp_metrics.hpp"
#include "qor-sdk-telemetry/otlp_test_support.hpp"

namespace qor_sdk_telemetry {
namespace {

using namespace std::chrono_literals;
using qor_http::testing::LoopbackServer;
// Longer than the default export timeout of 10 s, so a stalled export can end with its own outcome
// before the test gives up.
constexpr auto kWait = 20s;

using test_support::protoc_decode;

// Callers spell out std::string and std::int64_t, so the chosen AnyValue alternative does not
// depend on how the variant ranks conversions from a literal.
otlp::KeyValue attr(std::string key, otlp::AnyValue value) { return {std::move(key), std::move(value)}; }

// Nanoseconds since the Unix epoch; the two times lie 500000000 ns, half a second, apart.
constexpr std::uint64_t kStart = 1700000000000000000ull;
constexpr std::uint64_t kNow = 1700000000500000000ull;

// Every value kind, zeros in every oneof, a point-less gauge and both temporalities.
otlp::ExportMetricsRequest sample_request() {
  otlp::ExportMetricsRequest req;
  otlp::ResourceMetrics rm;
  rm.resource.attributes = {attr("service.name", std::string("qor-sdk"))};
  otlp::ScopeMetrics sm;
  sm.scope.name = "qor_usage";

  otlp::NumberDataPoint processed;
  // The last value ends in a two-byte UTF-8 character, so its length prefix must be 5, not 4. The
  // expected text shows those bytes as \303\251.
  processed.attributes = {attr("session.id", std::string("unknown")), attr("sdk.version", std::string("0.23.0-py")),
                          attr("model.id", std::string("caf\xc3\xa9"))};
  processed.start_time_unix_nano = kStart;
  processed.time_unix_nano = kNow;
  // An integer zero must still be printed as as_int: 0, because the value belongs to a oneof.
  processed.value = std::int64_t{0};
  sm.metrics.push_back({"usage.processed", "Cumulative duration of audio processed this session.", "ms",
                        otlp::Gauge{{processed}}});

  otlp::NumberDataPoint level;
  level.start_time_unix_nano = kStart;
  level.time_unix_nano = kNow;
  level.value = 0.0;
  sm.metrics.push_back({"processor.enhancement_level", "", "", otlp::Gauge{{level}}});

  otlp::NumberDataPoint violations;
  // The start time stays 0 here, so the expected text has no start_time_unix_nano for this point.
  violations.time_unix_nano = kNow;
  violations.value = std::int64_t{-5};
  sm.metrics.push_back({"experimental.processor.realtime_violations", "", "",
                        otlp::Sum{{violations}, otlp::AggregationTemporality::Cumulative, true}});

  // Without points the metric must still say that it is a gauge, printed as an empty pair of
  // braces.
  sm.metrics.push_back({"empty.gauge", "", "", otlp::Gauge{}});

  // Both times stay 0 and must be missing from the output, while the nonzero flags must appear.
  otlp::NumberDataPoint delta;
  delta.value = 2.5;
  delta.flags = 1;
  // false, 0.0 and the empty string are defaults that must survive as attribute values; -7 checks
  // the sign of a varint.
  delta.attributes = {attr("flag", false), attr("count", std::int64_t{-7}), attr("ratio", 0.0),
                      attr("empty", std::string())};
  // is_monotonic is false, a plain default, so only the temporality follows the points in the
  // expected text.
  sm.metrics.push_back({"delta.sum", "", "{samples}", otlp::Sum{{delta}, otlp::AggregationTemporality::Delta, false}});

  rm.scope_metrics.push_back(std::move(sm));
  req.resource_metrics.push_back(std::move(rm));
  return req;
}

// What protoc must print for sample_request(), written from the definitions.
const char* const kSampleText = R"(resource_metrics {
  resource {
    attributes {
      key: "service.name"
      value {
        string_value: "qor-sdk"
      }
    }
  }
  scope_metrics {
    scope {
      name: "qor_usage"
    }
    metrics {
      name: "usage.processed"
      description: "Cumulative duration of audio processed this session."
      unit: "ms"
      gauge {
        data_points {
          start_time_unix_nano: 1700000000000000000
          time_unix_nano: 1700000000500000000
          as_int: 0
          attributes {
            key: "session.id"
            value {
              string_value: "unknown"
            }
          }
          attributes {
            key: "sdk.version"
            value {
              string_value: "0.23.0-py"
            }
          }
          attributes {
            key: "model.id"
            value {
              string_value: "caf\303\251"
            }
          }
        }
      }
    }
    metrics {
      name: "processor.enhancement_level"
      gauge {
        data_points {
          start_time_unix_nano: 1700000000000000000
          time_unix_nano: 1700000000500000000
          as_double: 0
        }
      }
    }
    metrics {
      name: "experimental.processor.realtime_violations"
      sum {
        data_points {
          time_unix_nano: 1700000000500000000
          as_int: -5
        }
        aggregation_temporality: AGGREGATION_TEMPORALITY_CUMULATIVE
        is_monotonic: true
      }
    }
    metrics {
      name: "empty.gauge"
      gauge {
      }
    }
    metrics {
      name: "delta.sum"
      unit: "{samples}"
      sum {
        data_points {
          as_double: 2.5
          attributes {
            key: "flag"
            value {
              bool_value: false
            }
          }
          attributes {
            key: "count"
            value {
              int_value: -7
            }
          }
          attributes {
            key: "ratio"
            value {
              double_value: 0
            }
          }
          attributes {
            key: "empty"
            value {
              string_value: ""
            }
          }
          flags: 1
        }
        aggregation_temporality: AGGREGATION_TEMPORALITY_DELTA
      }
    }
  }
}
)";

TEST(OtlpEncoding, DecodesExactlyWithTheOfficialDefinitions) {
  // Comparing the whole text catches a missing field, an extra one and a wrong type alike.
  EXPECT_EQ(protoc_decode(otlp::encode(sample_request())), kSampleText);
}

TEST(OtlpEncoding, EmptyRequestAndExtremeValues) {
  // No resources means no bytes at all: the top level has no tag or length of its own.
  EXPECT_EQ(otlp::encode({}), "");
  otlp::ExportMetricsRequest req;
  otlp::ResourceMetrics rm;
  otlp::ScopeMetrics sm;
  otlp::NumberDataPoint p;
  // Sets all 64 bits, so a byte lost or sign-extended in the fixed64 encoding would change the
  // printed number.
  p.start_time_unix_nano = ~0ull;
  p.value = std::int64_t{INT64_MIN};
  otlp::NumberDataPoint q;
  // A negative power of two is exact in binary, so it prints without rounding.
  q.value = -0.125;
  sm.metrics.push_back({"m", "", "", otlp::Gauge{{p, q}}});
  // No resource attributes or scope name were set, yet both messages must show up as empty braces.
  rm.scope_metrics.push_back(sm);
  req.resource_metrics.push_back(rm);
  EXPECT_EQ(protoc_decode(otlp::encode(req)), R"(resource_metrics {
  resource {
  }
  scope_metrics {
    scope {
    }
    metrics {
      name: "m"
      gauge {
        data_points {
          start_time_unix_nano: 18446744073709551615
          as_int: -9223372036854775808
        }
        data_points {
          as_double: -0.125
        }
      }
    }
  }
}
)");
}

// ---------------------------------------------------------------- settings from the environment

using Env = std::map<std::string, std::string>;

EnvLookup lookup(const Env& env) {
  // Captures a copy of the map, since callers pass temporaries that are gone before the function
  // is used elsewhere.
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// When ok is false the test stops after checking the failure, so endpoint and timeout_ms are only
// placeholders in such rows.
struct SettingsRow {
  const char* what;
  Env env;
  bool ok;
  std::string endpoint;
  long timeout_ms;
};

class ExporterSettingsTest : public ::testing::TestWithParam<SettingsRow> {};

TEST_P(ExporterSettingsTest, FromTheEnvironment) {
  const SettingsRow& row = GetParam();
  auto s = exporter_settings_from(lookup(row.env));
  // Must be fatal: the lines below call value(), which needs a successful result.
  ASSERT_EQ(s.ok(), row.ok) << row.what;
  if (!row.ok) return;
  EXPECT_EQ(s.value().endpoint, row.endpoint);
  EXPECT_EQ(s.value().timeout.count(), row.timeout_ms);
}

const std::string kE = "OTEL_EXPORTER_OTLP_ENDPOINT";
const std::string kME = "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT";
const std::string kT = "OTEL_EXPORTER_OTLP_TIMEOUT";
const std::string kMT = "OTEL_EXPORTER_OTLP_METRICS_TIMEOUT";
const std::string kC = "OTEL_EXPORTER_OTLP_COMPRESSION";
const std::string kMC = "OTEL_EXPORTER_OTLP_METRICS_COMPRESSION";
const std::string kP = "OTEL_EXPORTER_OTLP_PROTOCOL";
const std::string kMP = "OTEL_EXPORTER_OTLP_METRICS_PROTOCOL";
// Written out instead of reusing kDefaultMetricsEndpoint, so a changed constant makes these rows
// fail.
const std::string kDefault = "http://localhost:4318/v1/metrics";

// Several rows set a timeout and still expect 10000: "1.5s" is rejected at the dot, "-5" at the
// sign, the long run of nines at the overflow check and "0" after parsing. In the "metrics
// protocol wins" row the general "grpc" is not even looked at, because first_set returns the
// specific value first.
INSTANTIATE_TEST_SUITE_P(
    Table, ExporterSettingsTest,
    ::testing::Values(
        SettingsRow{"nothing set", {}, true, kDefault, 10000},
        SettingsRow{"base URL", {{kE, "http://collector:4318"}}, true, "http://collector:4318/v1/metrics", 10000},
        SettingsRow{"base URL with slash", {{kE, "http://collector:4318/"}}, true, "http://collector:4318/v1/metrics", 10000},
        SettingsRow{"base URL with path", {{kE, "https://c.example/otel/"}}, true, "https://c.example/otel/v1/metrics", 10000},
        SettingsRow{"metrics URL wins", {{kE, "http://a:1"}, {kME, "http://m:9000/custom"}}, true, "http://m:9000/custom", 10000},
        SettingsRow{"metrics URL used unchanged", {{kME, "http://m:9000/"}}, true, "http://m:9000/", 10000},
        SettingsRow{"blank is unset", {{kE, "  "}, {kME, ""}}, true, kDefault, 10000},
        SettingsRow{"spaces around the URL", {{kE, " http://c:4318 "}}, true, "http://c:4318/v1/metrics", 10000},
        SettingsRow{"not http", {{kE, "ftp://c"}}, false, "", 0},
        SettingsRow{"not a URL", {{kME, "collector:4318"}}, false, "", 0},
        SettingsRow{"line break in URL", {{kME, "http://c/x\r\nInjected: 1"}}, false, "", 0},
        SettingsRow{"timeout", {{kT, "2500"}}, true, kDefault, 2500},
        SettingsRow{"metrics timeout wins", {{kT, "2500"}, {kMT, "700"}}, true, kDefault, 700},
        SettingsRow{"timeout trimmed", {{kT, " 1500 "}}, true, kDefault, 1500},
        SettingsRow{"timeout not a number", {{kT, "1.5s"}}, true, kDefault, 10000},
        SettingsRow{"timeout negative", {{kT, "-5"}}, true, kDefault, 10000},
        SettingsRow{"timeout zero", {{kT, "0"}}, true, kDefault, 10000},
        SettingsRow{"timeout overflows", {{kT, "99999999999999999999999"}}, true, kDefault, 10000},
        SettingsRow{"gzip", {{kC, "gzip"}}, false, "", 0},
        SettingsRow{"metrics compression none", {{kMC, "none"}}, false, "", 0},
        SettingsRow{"empty compression is unset", {{kC, ""}}, true, kDefault, 10000},
        SettingsRow{"protobuf protocol", {{kP, "http/protobuf"}}, true, kDefault, 10000},
        SettingsRow{"grpc", {{kP, "grpc"}}, false, "", 0},
        SettingsRow{"json", {{kMP, "http/json"}}, false, "", 0},
        SettingsRow{"metrics protocol wins", {{kP, "grpc"}, {kMP, "http/protobuf"}}, true, kDefault, 10000}),
    [](const auto& info) {
      std::string name;
      // Test names may hold only letters, digits and underscores, so "timeout zero" becomes
      // timeout_zero. Two texts that differ only in punctuation would collide. The cast is needed
      // because isalnum is undefined for negative char values.
      for (const char* c = info.param.what; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST(ExporterHeaders, ParsedTrimmedDecodedAndChecked) {
  struct Row {
    const char* text;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Pairs fail for different reasons: "novalue" has no "=", "=v" has an empty name, "bad name"
  // holds a space, and "%0D%0A" decodes to a line break. In "%zz%4" neither escape is complete, so
  // the value stays as written.
  const Row rows[] = {
      {"api-key=secret", {{"api-key", "secret"}}},
      {" a = 1 , b=2 ", {{"a", "1"}, {"b", "2"}}},
      {"Authorization=Bearer%20abc%3D%3D", {{"Authorization", "Bearer abc=="}}},
      {"x=a%2Cb", {{"x", "a,b"}}},
      {"x%2Dy=1", {{"x-y", "1"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"k=", {{"k", ""}}},
      {"novalue,k=v,,", {{"k", "v"}}},
      {"=v", {}},
      {"bad name=v,ok=1", {{"ok", "1"}}},
      {"x=1%0D%0AInjected: 2", {}},
      {"x=%zz%4", {{"x", "%zz%4"}}},
      {"", {}},
  };
  for (const Row& row : rows) {
    std::vector<std::pair<std::string, std::string>> got;
    // Copied into pairs, so the comparison needs no equality operator on the header type.
    for (const auto& h : parse_otlp_headers(row.text)) got.emplace_back(h.name, h.value);
    EXPECT_EQ(got, row.headers) << row.text;
  }
  // The metrics variable replaces the general one as a whole.
  auto s = exporter_settings_from(lookup({{"OTEL_EXPORTER_OTLP_HEADERS", "b=2"},
                                          {"OTEL_EXPORTER_OTLP_METRICS_HEADERS", "a=1"}}));
  ASSERT_TRUE(s.ok());
  // A count of 1 shows that b=2 was not merged in.
  ASSERT_EQ(s.value().headers.size(), 1u);
  EXPECT_EQ(s.value().headers[0].name, "a");
}

// ---------------------------------------------------------------- exports over the wire

class ExporterWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy settings inherited from the shell could send loopback requests somewhere else.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      unsetenv(v);
  }
  void TearDown() override {
    // The exporter goes first, while the I/O thread can still run the reset; its client was built
    // on that io_context.
    on_io([this] { exporter_.reset(); });
    io_thread_.stop();
    qor_http::testing::forget_trust();
    // Process variables outlive a test, so those set here would reach the tests that follow.
    for (const char* v : {"https_proxy", "http_proxy", "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT"}) unsetenv(v);
  }

  template <class F>
  void on_io(F f) {
    // Callers capture locals by reference and read them straight afterwards, so this relies on
    // run() returning only after f has finished.
    io_thread_.run(std::move(f));
  }

  bool make(const Env& env) {
    bool ok = false;
    on_io([&] {
      auto r = init_otel_exporter(io_, lookup(env));
      ok = r.ok();
      // Replaces an earlier exporter on the I/O thread. After a failure the earlier one stays in
      // place, so callers must check the result before they export.
      if (ok) exporter_ = std::move(r).value();
    });
    return ok;
  }

  qor_http::Response export_sample() {
    // Shared with the handler, because after a timed-out wait this function returns while the
    // handler may still run and set the value.
    auto promise = std::make_shared<std::promise<qor_http::Response>>();
    auto f = promise->get_future();
    asio::post(io_, [this, promise] {
      // The temporary request may die as soon as async_export returns: build_request has already
      // encoded it into the body.
      exporter_->async_export(sample_request(), [promise](qor_http::Response r) { promise->set_value(std::move(r)); });
    });
    // The bounded wait turns a handler that is not called into a test failure instead of a hang.
    if (f.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "export did not complete within the bound";
      return {};
    }
    return f.get();
  }

  // Order matters: io_ is bound to the thread object declared before it, and exporter_, declared
  // last, is destroyed first.
  qor_http::testing::IoThread io_thread_;
  asio::io_context& io_ = io_thread_.io();
  std::unique_ptr<OtlpMetricExporter> exporter_;
};

void expect_export_request(const qor_http::testing::LoggedRequest& r) {
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/metrics");
  // Counted as well as compared, so a second Content-Type from the environment would be noticed.
  EXPECT_EQ(r.header_count("Content-Type"), 1u);
  EXPECT_EQ(r.header("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(protoc_decode(r.body), kSampleText);
}

TEST_F(ExporterWireTest, PlainHttpWithHeadersFromTheEnvironment) {
  LoopbackServer server("http");
  // The header list covers the possible fates of a pair: x-tenant and authorization are sent, the
  // latter decoded; content-type is parsed but skipped by build_request; x-bad decodes to a value
  // with a line break and is dropped. The endpoint is a base URL, so the request must arrive at
  // /v1/metrics.
  ASSERT_TRUE(make({{kE, server.url("/")},
                    {"OTEL_EXPORTER_OTLP_HEADERS",
                     "x-tenant=blue, authorization=Bearer%20t0k,content-type=text/plain,x-bad=1%0D%0AX-Injected: 1"}}));
  const qor_http::Response r = export_sample();
  EXPECT_TRUE(export_succeeded(r)) << r.error;
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  expect_export_request(got[0]);
  EXPECT_EQ(got[0].header("x-tenant"), "blue");
  EXPECT_EQ(got[0].header("authorization"), "Bearer t0k");
  EXPECT_EQ(got[0].header_count("x-bad"), 0u);
  // Would be 1 if the decoded line break had reached the wire and split the header.
  EXPECT_EQ(got[0].header_count("X-Injected"), 0u);
  // The environment names no agent here, so this is the default added by build_request.
  EXPECT_FALSE(got[0].header("User-Agent").empty());
}

TEST_F(ExporterWireTest, ProcessEnvironmentEndpoint) {
  LoopbackServer server("http");
  // Set before the exporter is built, because the endpoint is read once, at construction.
  setenv("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", server.url("/v1/metrics").c_str(), 1);
  bool ok = false;
  // make() would pass a map; this calls the overload that reads the process environment.
  on_io([&] {
    auto r = init_otel_exporter(io_);
    ok = r.ok();
    if (ok) exporter_ = std::move(r).value();
  });
  ASSERT_TRUE(ok);
  EXPECT_TRUE(export_succeeded(export_sample()));
  ASSERT_EQ(server.requests().size(), 1u);
  expect_export_request(server.requests()[0]);
}

TEST_F(ExporterWireTest, HttpsThroughAProxyFromTheEnvironment) {
  const auto& pki = qor_http::testing::test_pki();
  ASSERT_TRUE(pki.ok);
  // Comes before make(), which builds the TLS configuration; TearDown takes the trust back.
  qor_http::testing::trust_additionally(pki.ca_a_pem);
  LoopbackServer server("https", pki.leaf_a_cert, pki.leaf_a_key);
  LoopbackServer proxy("proxy");
  // Goes into the process environment, since the map given to make() serves only the exporter's
  // own settings.
  setenv("https_proxy", ("http://" + proxy.address()).c_str(), 1);
  ASSERT_TRUE(make({{kME, server.url("/v1/metrics")}}));
  const qor_http::Response r = export_sample();
  EXPECT_TRUE(export_succeeded(r)) << r.error;
  ASSERT_EQ(proxy.requests().size(), 1u);
  // For an https target the proxy sees only a CONNECT; the POST travels inside the tunnel and
  // shows up in the server's log.
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  ASSERT_EQ(server.requests().size(), 1u);
  expect_export_request(server.requests()[0]);
}

TEST_F(ExporterWireTest, FailedExports) {
  const auto& pki = qor_http::testing::test_pki();
  ASSERT_TRUE(pki.ok);
  LoopbackServer server("http");
  // This test adds no trust for the certificate's authority, so the handshake has to fail.
  LoopbackServer untrusted("https", pki.leaf_b_cert, pki.leaf_b_key);
  struct Row {
    const char* what;
    Env env;
    qor_http::Outcome outcome;
  };
  // The 500 row expects Ok because a response did arrive, so only its status makes the export
  // fail. In the slow row the 300 ms metrics timeout must end the wait.
  const Row rows[] = {
      {"server error", {{kME, server.url("/status/500")}}, qor_http::Outcome::Ok},
      {"slow server", {{kME, server.url("/slow/5000")}, {kMT, "300"}}, qor_http::Outcome::TimedOut},
      {"private authority", {{kME, untrusted.url("/v1/metrics")}}, qor_http::Outcome::Failed},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(make(row.env)) << row.what;
    const qor_http::Response r = export_sample();
    EXPECT_FALSE(export_succeeded(r)) << row.what;
    EXPECT_EQ(r.outcome, row.outcome) << row.what << ": " << r.error;
  }
  // The endpoint is valid, so the compression setting alone must stop the exporter from being
  // built.
  EXPECT_FALSE(make({{kC, "gzip"}, {kME, server.url("/v1/metrics")}})) << "no exporter with compression";
}

}  // namespace
}  // namespace qor_sdk_telemetry
