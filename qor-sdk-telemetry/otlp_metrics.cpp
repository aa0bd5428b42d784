/*
 * Encodes a metrics export request as protobuf bytes by walking its structs from resources down to
 * points. A Writer appends fields to its own string; a nested message is filled in a fresh Writer
 * and then copied into its parent, because its length must precede its content. The opt_ methods
 * skip default values while the plain ones write them, so the method picked for a field decides
 * whether its zero reaches a reader.
 */
#include "qor-sdk-telemetry/otlp_metrics.hpp"

#include <cstring>

namespace qor_sdk_telemetry::otlp {

namespace {

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2 };

// Appends protobuf fields to a byte string. Nested messages are encoded into their
// own writer first, then copied in with their length.
class Writer {
 public:
  // Low seven bits go first, with the high bit set while more follow: 300 becomes 0xAC 0x02. The
  // last byte is written outside the loop, so 0 still takes one byte.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  // The wire type fills the low three bits: field 7, length-delimited, is 7 << 3 | 2 = 58.
  void tag(std::uint32_t field, WireType type) { varint((std::uint64_t{field} << 3) | type); }

  void uint_field(std::uint32_t field, std::uint64_t v) {
    tag(field, kVarint);
    varint(v);
  }
  void fixed64_field(std::uint32_t field, std::uint64_t v) {
    tag(field, kFixed64);
    // Shifting gives the least significant byte first whatever the byte order of the host.
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void double_field(std::uint32_t field, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    fixed64_field(field, bits);
  }
  void bytes_field(std::uint32_t field, const std::string& bytes) {
    tag(field, kLengthDelimited);
    // The length counts bytes, not characters, and must match what follows or the reader loses its
    // place.
    varint(bytes.size());
    out_ += bytes;
  }

  // proto3 plain fields: left out at their default.
  void opt_string(std::uint32_t field, const std::string& s) {
    if (!s.empty()) bytes_field(field, s);
  }
  void opt_uint(std::uint32_t field, std::uint64_t v) {
    if (v != 0) uint_field(field, v);
  }
  void opt_fixed64(std::uint32_t field, std::uint64_t v) {
    if (v != 0) fixed64_field(field, v);
  }

  template <class F>
  void message(std::uint32_t field, F&& fill) {
    // If fill adds nothing, the field still gets its tag and a length of 0, which keeps an empty
    // gauge or resource visible.
    Writer inner;
    fill(inner);
    bytes_field(field, inner.out_);
  }

  // Moves the bytes out, so it has to be the last call on a writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

void write_any_value(Writer& w, const AnyValue& value) {
  // AnyValue.value is a oneof: always written.
  if (const auto* s = std::get_if<std::string>(&value)) {
    w.bytes_field(1, *s);
  } else if (const auto* b = std::get_if<bool>(&value)) {
    w.uint_field(2, *b ? 1 : 0);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    // A negative number sets the top bit, so it takes ten bytes.
    w.uint_field(3, static_cast<std::uint64_t>(*i));  // int64: two's complement varint
  } else {
    w.double_field(4, std::get<double>(value));
  }
}

void write_attributes(Writer& w, std::uint32_t field, const std::vector<KeyValue>& attributes) {
  for (const KeyValue& kv : attributes) {
    w.message(field, [&](Writer& m) {
      m.opt_string(1, kv.key);
      m.message(2, [&](Writer& v) { write_any_value(v, kv.value); });
    });
  }
}

void write_point(Writer& w, const NumberDataPoint& p) {
  w.opt_fixed64(2, p.start_time_unix_nano);
  w.opt_fixed64(3, p.time_unix_nano);
  // The field number tells the reader the type: 4 for a double, 6 for an integer.
  if (const auto* d = std::get_if<double>(&p.value)) {
    w.double_field(4, *d);
  } else {
    w.fixed64_field(6, static_cast<std::uint64_t>(std::get<std::int64_t>(p.value)));  // sfixed64
  }
  write_attributes(w, 7, p.attributes);
  w.opt_uint(8, p.flags);
}

void write_points(Writer& w, const std::vector<NumberDataPoint>& points) {
  for (const NumberDataPoint& p : points) w.message(1, [&](Writer& m) { write_point(m, p); });
}

void write_metric(Writer& w, const Metric& metric) {
  w.opt_string(1, metric.name);
  w.opt_string(2, metric.description);
  w.opt_string(3, metric.unit);
  // Metric.data is a oneof: written even when it holds no point.
  if (const auto* gauge = std::get_if<Gauge>(&metric.data)) {
    w.message(5, [&](Writer& m) { write_points(m, gauge->data_points); });
  } else {
    const Sum& sum = std::get<Sum>(metric.data);
    w.message(7, [&](Writer& m) {
      write_points(m, sum.data_points);
      // Unspecified is 0 and so left out; Delta is written as 1.
      m.opt_uint(2, static_cast<std::uint64_t>(sum.aggregation_temporality));
      m.opt_uint(3, sum.is_monotonic ? 1 : 0);
    });
  }
}

}  // namespace

std::string encode(const ExportMetricsRequest& request) {
  Writer w;
  for (const ResourceMetrics& rm : request.resource_metrics) {
    w.message(1, [&](Writer& r) {
      // Written even without attributes, as an empty message.
      r.message(1, [&](Writer& res) { write_attributes(res, 1, rm.resource.attributes); });
      for (const ScopeMetrics& sm : rm.scope_metrics) {
        r.message(2, [&](Writer& s) {
          s.message(1, [&](Writer& scope) {
            scope.opt_string(1, sm.scope.name);
            scope.opt_string(2, sm.scope.version);
          });
          for (const Metric& metric : sm.metrics) s.message(2, [&](Writer& m) { write_metric(m, metric); });
          s.opt_string(3, sm.schema_url);
        });
      }
      r.opt_string(3, rm.schema_url);
    });
  }
  return w.take();
}

}  // namespace qor_sdk_telemetry::otlp
