/*
 * Turns OTLP environment variables into exporter settings, and metrics requests into HTTP POSTs.
 * init_otel_exporter builds the TLS configuration, reads the settings through an EnvLookup and
 * moves both into an OtlpMetricExporter; a refused setting or a thrown standard exception comes
 * back as an error result. Exports then go through build_request, which joins the stored settings
 * with the encoded body. Variables are read through first_set, so a blank one counts as unset
 * before a parser sees it.
 */
#include "qor-sdk-telemetry/otlp_exporter.hpp"

#include <cstdlib>
#include <exception>
#include <limits>

#include "qor-sdk-telemetry/http/tls_config.hpp"

namespace qor_sdk_telemetry {

namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound asks for two characters after the percent sign, so both reads stay inside the
    // view: a final "%4" is copied as it is, while "%2C" gives 2 * 16 + 12 = 44, a comma.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit(s[i + 1]);
      const int lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The first of the two variables that holds something other than blanks.
std::optional<std::string> first_set(const EnvLookup& env, const char* specific, const char* general) {
  for (const char* name : {specific, general}) {
    if (name == nullptr) continue;
    if (std::optional<std::string> v = env(name)) {
      // t points into v, so the text must be copied out before v goes out of scope.
      const std::string_view t = trim(*v);
      if (!t.empty()) return std::string(t);
    }
  }
  return std::nullopt;
}

std::chrono::milliseconds parse_timeout(const std::optional<std::string>& text) {
  if (!text) return kDefaultExportTimeout;
  std::uint64_t ms = 0;
  for (char c : *text) {
    // One character that is not a digit rejects the whole text: "1.5s" gives the default, not 1
    // ms.
    if (c < '0' || c > '9') return kDefaultExportTimeout;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so ms stays within int64: 922337203685477580 followed by 7 still
    // fits, followed by 8 it gives the default.
    if (ms > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return kDefaultExportTimeout;
    ms = ms * 10 + digit;
  }
  // 0 would mean "no limit" to the transport: an export must always end.
  if (ms == 0) return kDefaultExportTimeout;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<qor_http::Header> parse_otlp_headers(std::string_view text) {
  std::vector<qor_http::Header> headers;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    // The last item needs its own case: npos + 1 wraps to 0, so substr would return the same text
    // and the loop would not end.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Only the first "=" splits, so "k=a=b" gives the name k and the value "a=b".
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    // Splitting and trimming come before decoding, so an encoded comma or blank stays part of the
    // value.
    std::string name = percent_decode(trim(item.substr(0, eq)));
    std::string value = percent_decode(trim(item.substr(eq + 1)));
    // Checked after decoding, because "%0D%0A" becomes a line break only then. A bad pair is
    // dropped and the others are kept.
    if (!qor_http::is_valid_header_name(name) || !qor_http::is_valid_header_value(value)) continue;
    headers.push_back({std::move(name), std::move(value)});
  }
  return headers;
}

qor_common::Result<ExporterSettings> exporter_settings_from(const EnvLookup& env) {
  ExporterSettings s;
  if (auto compression = first_set(env, "OTEL_EXPORTER_OTLP_METRICS_COMPRESSION",
                                   "OTEL_EXPORTER_OTLP_COMPRESSION")) {
    return qor_common::fail("the metrics exporter has no compression (\"{}\" requested)", *compression);
  }
  if (auto protocol = first_set(env, "OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", "OTEL_EXPORTER_OTLP_PROTOCOL")) {
    if (*protocol != "http/protobuf") {
      return qor_common::fail("the metrics exporter speaks http/protobuf only (\"{}\" requested)", *protocol);
    }
  }

  // The metrics endpoint is used unchanged; only the general one is a base that gets the metrics
  // path added.
  if (auto specific = first_set(env, "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", nullptr)) {
    s.endpoint = *specific;
  } else if (auto base = first_set(env, "OTEL_EXPORTER_OTLP_ENDPOINT", nullptr)) {
    std::string b = *base;
    if (!b.empty() && b.back() == '/') b.pop_back();
    s.endpoint = b + "/v1/metrics";
  } else {
    s.endpoint = kDefaultMetricsEndpoint;
  }
  if (!qor_http::is_valid_url(s.endpoint)) {
    return qor_common::fail("the metrics endpoint is not an http or https URL");
  }

  if (auto headers = first_set(env, "OTEL_EXPORTER_OTLP_METRICS_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS")) {
    s.headers = parse_otlp_headers(*headers);
  }
  s.timeout = parse_timeout(first_set(env, "OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT"));
  return s;
}

OtlpMetricExporter::OtlpMetricExporter(asio::io_context& io, qor_http::tls::ClientConfig tls,
                                       ExporterSettings settings)
    : settings_(std::move(settings)), client_(io, std::move(tls)) {}

qor_http::Request OtlpMetricExporter::build_request(const otlp::ExportMetricsRequest& request) const {
  qor_http::Request r;
  r.method = "POST";
  r.url = settings_.endpoint;
  r.timeout = settings_.timeout;
  r.body = otlp::encode(request);
  bool has_agent = false;
  for (const qor_http::Header& h : settings_.headers) {
    if (iequals(h.name, "content-type")) continue;  // the body's type is not the user's to change
    has_agent = has_agent || iequals(h.name, "user-agent");
    r.headers.push_back(h);
  }
  // Configured content types were skipped above, so the request carries exactly one.
  r.headers.push_back({"Content-Type", "application/x-protobuf"});
  if (!has_agent) r.headers.push_back({"User-Agent", "qor-sdk-otlp-exporter"});
  return r;
}

bool export_succeeded(const qor_http::Response& response) {
  // The outcome alone is not enough: a 500 answer also arrives as Ok, and only the status range
  // rejects it.
  return response.outcome == qor_http::Outcome::Ok && response.status >= 200 && response.status <= 299;
}

qor_common::Result<std::unique_ptr<OtlpMetricExporter>> init_otel_exporter(asio::io_context& io,
                                                                         const EnvLookup& env) {
  // Standard exceptions from the TLS setup or the construction become an error result, so callers
  // have one failure path to handle.
  try {
    qor_http::tls::ClientConfig tls = qor_http::tls::build_client_config();
    auto settings = exporter_settings_from(env);
    if (!settings) return qor_common::unexpected(settings.error());
    return std::make_unique<OtlpMetricExporter>(io, std::move(tls), std::move(settings).value());
  } catch (const std::exception& e) {
    return qor_common::fail("the metrics exporter cannot be built: {}", e.what());
  }
}

qor_common::Result<std::unique_ptr<OtlpMetricExporter>> init_otel_exporter(asio::io_context& io) {
  return init_otel_exporter(io, &process_env);
}

}  // namespace qor_sdk_telemetry
