/*
 * Runs one GET through libcurl and folds the result into a FetchOutcome. URL, timeouts and proxy
 * choice travel in the request that configures the shared handle; the protocol, redirect and stall
 * options are then set on the raw curl handle, so configuring comes first and performing last. The
 * proxy helpers read the environment anew on each call and keep no state.
 */
#include "qor-model-downloader/https_fetch.hpp"

#include <curl/curl.h>

#include <cstdlib>

#include "qor-common/format.hpp"
#include "qor-sdk-telemetry/http/easy_handle.hpp"
#include "qor-sdk-telemetry/http/tls_config.hpp"

namespace qor_model_downloader::detail {

namespace {

// A variable set to nothing counts as unset, so the search moves on to the next name.
const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// A proxy address the transport can use: an optional scheme it speaks, then a host.
bool is_usable_proxy(const std::string& value) {
  // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and be
  // refused with the control characters.
  for (unsigned char c : value) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  const std::string url = value.find("://") == std::string::npos ? "http://" + value : value;
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  // The flag makes curl parse schemes it does not support, which leaves the choice to the list
  // below.
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr && host[0] != '\0';
  if (ok) {
    const std::string_view s(scheme);
    ok = s == "http" || s == "https" || s == "socks4" || s == "socks4a" || s == "socks5" || s == "socks5h";
  }
  // Both pointers may still be null after a failed step; curl_free accepts that, so one exit path
  // serves every case.
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return ok;
}

}  // namespace

std::string proxy_from_environment() {
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* value = environment(name);
    if (value != nullptr && is_usable_proxy(value)) return value;
  }
  return {};
}

std::string no_proxy_from_environment() {
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* value = environment(name)) return value;
  }
  return {};
}

FetchOutcome fetch_https(const std::string& url, const FetchLimits& limits, const BodySink& sink) {
  qor_http::Request request;
  request.url = url;
  request.timeout = limits.timeout;
  request.connect_timeout = limits.connect_timeout;
  // Always explicit, so that the transport never applies an order of its own.
  request.proxy = proxy_from_environment();
  request.no_proxy = no_proxy_from_environment();

  const qor_http::tls::ClientConfig tls = qor_http::tls::build_client_config();
  qor_http::detail::EasyHandle easy;
  FetchOutcome out;
  // The transport caps at size_t; a cap beyond it cannot be reached in memory anyway.
  if (!easy.configure(request, tls, static_cast<std::size_t>(limits.max_body), sink)) {
    out.error = "the request was refused before sending (URL or method)";
    return out;
  }
  CURL* curl = easy.get();
  // Redirects have a protocol list of their own, so both are narrowed to https. An eleventh
  // redirect fails the transfer.
  bool set = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L) == CURLE_OK;
  if (limits.stall_time.count() > 0) {
    set = set && curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
          curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_time.count())) == CURLE_OK;
  }
  if (!set) {
    out.error = "the HTTPS client refused its settings";
    return out;
  }

  const qor_http::Response response = easy.finish(curl_easy_perform(curl));
  const char* type = nullptr;
  // Curl owns the string behind `type`, so it is copied while the handle lives. This precedes the
  // switch, so failed fetches can report a type too.
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) out.content_type = type;
  switch (response.outcome) {
    case qor_http::Outcome::Ok:
      if (response.status >= 400 && response.status <= 599) {
        out.error = qor_common::format("http status: {}", response.status);
      } else {
        out.ok = true;
      }
      break;
    case qor_http::Outcome::TooLarge:
      out.error = qor_common::format("the response body is larger than request limit: {}", limits.max_body);
      break;
    default:
      out.error = response.error;
      break;
  }
  return out;
}

}  // namespace qor_model_downloader::detail
