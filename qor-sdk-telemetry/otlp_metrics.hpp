#pragma once
// The data of one OTLP metrics export request (resource, scope, metrics and their
// points) and its protobuf encoding. Only what metrics export needs: gauges and sums
// of number points, attributes of scalar values.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace qor_sdk_telemetry::otlp {

// An attribute value: string, bool, signed integer or double.
using AnyValue = std::variant<std::string, bool, std::int64_t, double>;

struct KeyValue {
  std::string key;
  AnyValue value;
};

struct NumberDataPoint {
  std::vector<KeyValue> attributes;
  std::uint64_t start_time_unix_nano = 0;
  std::uint64_t time_unix_nano = 0;
  std::variant<double, std::int64_t> value = 0.0;  // as_double or as_int
  std::uint32_t flags = 0;
};

enum class AggregationTemporality : int { Unspecified = 0, Delta = 1, Cumulative = 2 };

struct Gauge {
  std::vector<NumberDataPoint> data_points;
};

struct Sum {
  std::vector<NumberDataPoint> data_points;
  AggregationTemporality aggregation_temporality = AggregationTemporality::Cumulative;
  bool is_monotonic = false;
};

struct Metric {
  std::string name;
  std::string description;
  std::string unit;
  std::variant<Gauge, Sum> data;
};

struct InstrumentationScope {
  std::string name;
  std::string version;
};

struct ScopeMetrics {
  InstrumentationScope scope;
  std::vector<Metric> metrics;
  std::string schema_url;
};

struct Resource {
  std::vector<KeyValue> attributes;
};

struct ResourceMetrics {
  Resource resource;
  std::vector<ScopeMetrics> scope_metrics;
  std::string schema_url;
};

// opentelemetry.proto.collector.metrics.v1.ExportMetricsServiceRequest
struct ExportMetricsRequest {
  std::vector<ResourceMetrics> resource_metrics;
};

// The protobuf wire form. Plain fields at their default value are left out, as proto3
// does; every oneof member that is set is written, zero and empty included, so a
// reader can tell a gauge of 0 from no value.
std::string encode(const ExportMetricsRequest& request);

}  // namespace qor_sdk_telemetry::otlp
