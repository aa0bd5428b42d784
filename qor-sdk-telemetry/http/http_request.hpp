#pragma once
// One HTTP request and its outcome, shared by the asynchronous client (metrics
// export) and the blocking fetch (model download).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor_http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;             // http:// or https:// only
  std::vector<Header> headers; // invalid names or values are dropped, never sent
  std::string body;            // sent with POST
  std::chrono::milliseconds timeout{10000};         // whole transfer; 0: none
  std::chrono::milliseconds connect_timeout{0};     // 0: the transport's default
  // Explicit proxy and bypass list; unset: the transport's own reading of the
  // proxy environment variables.
  std::optional<std::string> proxy;
  std::optional<std::string> no_proxy;
};

enum class Outcome {
  Ok,              // a response arrived (any status)
  Cancelled,       // cancelled by the caller, or the client went away
  TimedOut,        // the request's time limit elapsed
  TooLarge,        // the response body exceeded the caller's cap
  InvalidRequest,  // the URL or method was refused before anything was sent
  Failed,          // connection, TLS or protocol failure
};

struct Response {
  Outcome outcome = Outcome::Failed;
  long status = 0;    // HTTP status when outcome is Ok
  std::string body;   // kept by the asynchronous client, up to its cap
  std::string error;  // the transport's text when outcome is not Ok
};

// Header names are RFC 9110 tokens; values hold no control character but HTAB, so a
// value can never end the header line (no CR/LF injection).
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

// An absolute http or https URL with a host and no whitespace or control character.
bool is_valid_url(std::string_view url);

}  // namespace qor_http
