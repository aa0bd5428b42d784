#pragma once
// The OTLP/HTTP protobuf metrics exporter of one metrics session, configured from the
// standard OTEL_EXPORTER_OTLP_* variables, sending over the shared asynchronous HTTP
// client with the SDK's TLS configuration. Built and used on the telemetry thread.

#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qor-common/result.hpp"
#include "qor-sdk-telemetry/http/async_client.hpp"
#include "qor-sdk-telemetry/http/http_request.hpp"
#include "qor-sdk-telemetry/otlp_metrics.hpp"

namespace qor_sdk_telemetry {

struct ExporterSettings {
  std::string endpoint;                  // the full URL requests go to
  std::vector<qor_http::Header> headers; // checked: valid names, no control characters
  std::chrono::milliseconds timeout{10000};
};

inline constexpr const char* kDefaultMetricsEndpoint = "http://localhost:4318/v1/metrics";
inline constexpr std::chrono::milliseconds kDefaultExportTimeout{10000};

// Reads a variable: its value, or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// The exporter's settings from the environment (a metrics-specific variable wins over
// the general one; a variable that is empty or blank counts as unset). Fails for an
// endpoint that is not an http(s) URL, for any compression value (there is none to
// offer) and for a protocol other than "http/protobuf".
qor_common::Result<ExporterSettings> exporter_settings_from(const EnvLookup& env);

// Parses an OTLP headers value: comma-separated key=value pairs, each side trimmed and
// percent-decoded; pairs without "=", invalid names and values that would break the
// header line are dropped.
std::vector<qor_http::Header> parse_otlp_headers(std::string_view text);

class OtlpMetricExporter {
 public:
  OtlpMetricExporter(asio::io_context& io, qor_http::tls::ClientConfig tls, ExporterSettings settings);

  const ExporterSettings& settings() const { return settings_; }

  // POSTs the encoded request; completes with void(qor_http::Response). Cancellable
  // through the handler's cancellation slot (the transfer stops at once).
  template <class CompletionToken>
  auto async_export(const otlp::ExportMetricsRequest& request, CompletionToken&& token) {
    return client_.async_request(build_request(request), std::forward<CompletionToken>(token));
  }

  // What the exporter would send for `request`.
  qor_http::Request build_request(const otlp::ExportMetricsRequest& request) const;

 private:
  ExporterSettings settings_;
  qor_http::AsyncClient client_;
};

// An export succeeded: a response with a 2xx status.
bool export_succeeded(const qor_http::Response& response);

// The session's exporter over the telemetry runtime `io`, configured from the process
// environment (or `env`). Any error means: no metrics for this session.
qor_common::Result<std::unique_ptr<OtlpMetricExporter>> init_otel_exporter(asio::io_context& io);
qor_common::Result<std::unique_ptr<OtlpMetricExporter>> init_otel_exporter(asio::io_context& io,
                                                                         const EnvLookup& env);

}  // namespace qor_sdk_telemetry
