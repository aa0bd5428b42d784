#pragma once
// One blocking HTTP(S) request on the caller's thread, the body streamed to a callback
// (model download). The TLS settings are the shared ones of tls_config.hpp.

#include <cstddef>
#include <functional>
#include <string_view>

#include "qor-sdk-telemetry/http/http_request.hpp"
#include "qor-sdk-telemetry/http/tls_config.hpp"

namespace qor_http {

// Receives each chunk of a 2xx response body in order; returning false stops the
// transfer (outcome Cancelled). Bodies of other statuses are not passed on.
using BodySink = std::function<bool(std::string_view chunk)>;

// Performs `request`. A body above `max_body` bytes (0: no cap) stops the transfer as
// TooLarge, before reading it when the server announces its length. Response.body stays
// empty: the body went to `sink`.
Response fetch(const Request& request, const tls::ClientConfig& tls, const BodySink& sink,
               std::size_t max_body);

}  // namespace qor_http
