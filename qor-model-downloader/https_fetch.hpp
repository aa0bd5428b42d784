#pragma once
// Internal: one blocking HTTPS GET with the body streamed to the caller, over the shared
// transport and TLS settings (built-in public roots, TLS 1.2/1.3, fixed suites).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qor_model_downloader::detail {

struct FetchLimits {
  std::uint64_t max_body = 0;                        // bytes; more fails the fetch
  std::chrono::milliseconds timeout{0};              // whole transfer; 0: none
  std::chrono::milliseconds connect_timeout{30000};
  // A transfer slower than one byte per second for this long fails; 0: never.
  std::chrono::seconds stall_time{60};
};

struct FetchOutcome {
  bool ok = false;
  std::string error;         // the client's text when !ok
  std::string content_type;  // of the final response, "" when none was sent
};

// Receives each body chunk of a successful response in order; false stops the transfer.
using BodySink = std::function<bool(std::string_view chunk)>;

// GETs `url`: https only, redirects followed to https addresses only. A status from 400
// to 599 fails with "http status: <code>"; a body above the limit fails with "the
// response body is larger than request limit: <max_body>". The proxy is chosen from the
// environment by proxy_from_environment(), bypassed for the hosts of
// no_proxy_from_environment().
FetchOutcome fetch_https(const std::string& url, const FetchLimits& limits, const BodySink& sink);

// The first of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy
// that holds a usable proxy address, or "" (connect directly).
std::string proxy_from_environment();

// NO_PROXY, else no_proxy, else "".
std::string no_proxy_from_environment();

}  // namespace qor_model_downloader::detail
