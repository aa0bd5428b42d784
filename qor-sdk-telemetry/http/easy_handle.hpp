#pragma once
// Internal: one libcurl easy handle set up for a Request, shared by both clients.

#include <curl/curl.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "qor-sdk-telemetry/http/http_request.hpp"
#include "qor-sdk-telemetry/http/tls_config.hpp"

namespace qor_http::detail {

// libcurl's process-wide state, set up once and deliberately never cleaned up:
// transfers may still run on the telemetry thread while the process exits.
void ensure_curl_global();

class EasyHandle {
 public:
  // Receives every body chunk of a 2xx response; false aborts the transfer.
  using Sink = std::function<bool(std::string_view)>;

  EasyHandle();
  ~EasyHandle();
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;

  // False when the request is refused (URL, method) or libcurl refuses a setting.
  bool configure(const Request& request, const tls::ClientConfig& tls, std::size_t max_body,
                 Sink sink);

  CURL* get() const { return curl_; }
  const char* error_text() const { return error_[0] != '\0' ? error_ : nullptr; }
  bool body_too_large() const { return too_large_; }
  bool sink_refused() const { return sink_refused_; }

  // Maps a finished transfer's code to a Response (status, outcome, error text).
  Response finish(CURLcode code) const;

 private:
  static size_t on_body(char* data, size_t size, size_t count, void* self);
  static CURLcode on_ssl_ctx(CURL* curl, void* ssl_ctx, void* self);

  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;  // the request body; libcurl reads it in place
  const tls::ClientConfig* tls_ = nullptr;
  Sink sink_;
  std::size_t max_body_ = 0;
  std::size_t received_ = 0;
  bool too_large_ = false;
  bool sink_refused_ = false;
  char error_[CURL_ERROR_SIZE] = {};
};

}  // namespace qor_http::detail
