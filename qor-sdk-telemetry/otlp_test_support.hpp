#pragma once
// Test-only: export requests read back by protoc against the official OTLP definitions
// (the independent decoder), and a reader of protoc's text rendering to look values up.
// Needs QOR_PROTOC and QOR_OTLP_PROTO_DIR, which the test binary's CMake defines.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qor-sdk-telemetry/http/testing/loopback.hpp"

namespace qor_sdk_telemetry::test_support {

// protoc's text rendering of `bytes` as an ExportMetricsServiceRequest; "" with a test
// failure when protoc cannot decode it.
inline std::string protoc_decode(const std::string& bytes) {
  using namespace std::chrono_literals;
  const std::string dir = qor_http::testing::make_temp_dir();
  const std::string in = dir + "/request.bin";
  const std::string out = dir + "/request.txt";
  std::ofstream(in, std::ios::binary) << bytes;
  const std::string command =
      std::string("cd '") + QOR_OTLP_PROTO_DIR + "' && '" + QOR_PROTOC +
      "' --decode=opentelemetry.proto.collector.metrics.v1.ExportMetricsServiceRequest"
      " -I . opentelemetry/proto/collector/metrics/v1/metrics_service.proto < '" +
      in + "' > '" + out + "'";
  const int status = qor_http::testing::run_program({"/bin/sh", "-c", command}, 30s);
  std::ifstream result(out);
  std::stringstream text;
  text << result.rdbuf();
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::remove(dir.c_str());
  EXPECT_EQ(status, 0)
      << "protoc could not decode the request (run scripts/setup.sh for protoc and "
         "the OTLP definitions in " QOR_OTLP_PROTO_DIR ")";
  return text.str();
}

// One message of protoc's text format: its scalar fields (strings unquoted, escapes
// kept) and its nested messages, both in order.
struct TextMessage {
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::pair<std::string, TextMessage>> children;

  // The first scalar of that name, or "" when absent.
  std::string field(const std::string& name) const {
    for (const auto& [k, v] : fields)
      if (k == name) return v;
    return "";
  }
  bool has(const std::string& name) const {
    for (const auto& [k, v] : fields)
      if (k == name) return true;
    return false;
  }
  std::vector<const TextMessage*> all(const std::string& name) const {
    std::vector<const TextMessage*> out;
    for (const auto& [k, m] : children)
      if (k == name) out.push_back(&m);
    return out;
  }
  // The first nested message of that name; an empty one (and a test failure) if none.
  const TextMessage& child(const std::string& name) const {
    for (const auto& [k, m] : children)
      if (k == name) return m;
    ADD_FAILURE() << "no message " << name;
    static const TextMessage none;
    return none;
  }
};

inline TextMessage parse_text(const std::string& text) {
  TextMessage root;
  std::vector<TextMessage*> open{&root};
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t b = line.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    line = line.substr(b);
    if (line == "}") {
      if (open.size() > 1) open.pop_back();
    } else if (line.size() > 2 && line.compare(line.size() - 2, 2, " {") == 0) {
      auto& children = open.back()->children;
      children.emplace_back(line.substr(0, line.size() - 2), TextMessage{});
      open.push_back(&children.back().second);
    } else if (const std::size_t colon = line.find(": "); colon != std::string::npos) {
      std::string value = line.substr(colon + 2);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      open.back()->fields.emplace_back(line.substr(0, colon), value);
    }
  }
  return root;
}

// A data point's attributes as (key, string value) pairs, in order.
inline std::vector<std::pair<std::string, std::string>> string_attributes(
    const TextMessage& point) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const TextMessage* a : point.all("attributes"))
    out.emplace_back(a->field("key"), a->child("value").field("string_value"));
  return out;
}

// Every metric of one encoded export request by name: its single point's value as protoc
// printed it, and under "attributes of <name>" its attributes as "key=value;" pairs.
inline std::map<std::string, std::string> metric_values(const std::string& body) {
  std::map<std::string, std::string> out;
  const TextMessage request = parse_text(protoc_decode(body));
  for (const TextMessage* m :
       request.child("resource_metrics").child("scope_metrics").all("metrics")) {
    const TextMessage& data = m->all("gauge").empty() ? m->child("sum") : m->child("gauge");
    const TextMessage& p = data.child("data_points");
    out[m->field("name")] = p.has("as_int") ? p.field("as_int") : p.field("as_double");
    std::string attributes;
    for (const auto& [k, v] : string_attributes(p)) attributes += k + "=" + v + ";";
    out["attributes of " + m->field("name")] = attributes;
  }
  return out;
}

}  // namespace qor_sdk_telemetry::test_support
