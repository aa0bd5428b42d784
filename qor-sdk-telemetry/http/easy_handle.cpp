/*
 * Checks a request's URL and headers, loads it into a libcurl easy handle and turns libcurl's
 * callbacks and result code into a Response. The order is configure, then the transfer on get(),
 * then finish. During the transfer on_ssl_ctx installs the shared TLS settings and on_body feeds
 * the sink, leaving flags from which finish tells why a write was aborted. A handle serves one
 * request, since configure appends to headers_ and resets neither the byte count nor the flags.
 */
#include "qor-sdk-telemetry/http/easy_handle.hpp"

#include <climits>
#include <mutex>

#include "qor-common/fatal.hpp"
#include "qor-common/format.hpp"

namespace qor_http {

namespace {

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Zero and negative limits become 0, which libcurl reads as no limit for the whole transfer and as
// its own default for connecting. Large ones saturate instead of wrapping: with a 32-bit long,
// 3000000000 ms becomes 2147483647.
long clamp_ms(std::chrono::milliseconds ms) {
  if (ms.count() <= 0) return 0;
  return ms.count() > LONG_MAX ? LONG_MAX : static_cast<long>(ms.count());
}

}  // namespace

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// Bytes are compared unsigned, so 0x80 and above pass and UTF-8 text is kept. An empty value is
// valid too.
bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool is_valid_url(std::string_view url) {
  if (url.empty()) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  const std::string text(url);
  bool ok = curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  if (ok) {
    char* scheme = nullptr;
    char* host = nullptr;
    ok = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
         curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr &&
         host[0] != '\0' && scheme != nullptr &&
         (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return ok;
}

namespace detail {

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] {
    QOR_CHECK(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK, "libcurl cannot initialise");
  });
}

EasyHandle::EasyHandle() {
  // curl_easy_init would otherwise run the global setup itself, without this guard against two
  // threads starting at once.
  ensure_curl_global();
  curl_ = curl_easy_init();
  QOR_CHECK(curl_ != nullptr, "out of memory creating a transfer");
}

EasyHandle::~EasyHandle() {
  // The handle goes first, as it still points at the header list.
  curl_easy_cleanup(curl_);
  curl_slist_free_all(headers_);
}

bool EasyHandle::configure(const Request& request, const tls::ClientConfig& tls,
                           std::size_t max_body, Sink sink) {
  if (!is_valid_url(request.url)) return false;
  if (request.method != "GET" && request.method != "POST") return false;
  // Only the address is kept: tls must outlive the transfer, because on_ssl_ctx reads it while a
  // connection is being set up.
  tls_ = &tls;
  sink_ = std::move(sink);
  max_body_ = max_body;

  bool ok = true;
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(curl_, option, value) == CURLE_OK; };
  set(CURLOPT_ERRORBUFFER, error_);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_TIMEOUT_MS, clamp_ms(request.timeout));
  set(CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(request.connect_timeout));
  if (request.proxy) set(CURLOPT_PROXY, request.proxy->c_str());
  if (request.no_proxy) set(CURLOPT_NOPROXY, request.no_proxy->c_str());

  if (request.method == "POST") {
    body_ = request.body;
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    set(CURLOPT_POSTFIELDS, body_.data());
  }
  for (const Header& h : request.headers) {
    if (!is_valid_header_name(h.name) || !is_valid_header_value(h.value)) continue;
    // "name;" is libcurl's way of sending a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(headers_, line.c_str());
    QOR_CHECK(next != nullptr, "out of memory building request headers");
    headers_ = next;
  }
  // No "Expect: 100-continue" round trip before a body.
  curl_slist* next = curl_slist_append(headers_, "Expect:");
  QOR_CHECK(next != nullptr, "out of memory building request headers");
  headers_ = next;
  set(CURLOPT_HTTPHEADER, headers_);

  // TLS: only the configuration's roots, never a bundle or directory of the machine.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  set(CURLOPT_SSL_CIPHER_LIST, tls.tls12_suites.c_str());
  set(CURLOPT_TLS13_CIPHERS, tls.tls13_suites.c_str());
  set(CURLOPT_SSL_EC_CURVES, tls.groups.c_str());
  set(CURLOPT_SSL_CTX_FUNCTION, &EasyHandle::on_ssl_ctx);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
  bool offers_h2 = false;
  for (const std::string& p : tls.alpn) offers_h2 = offers_h2 || p == "h2";
  // A libcurl built without HTTP/2 refuses 2TLS; it then speaks HTTP/1.1 only.
  if (!offers_h2 ||
      curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)) != CURLE_OK) {
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }

  // This catches an announced length; on_body counts the bytes of a body that comes without one.
  if (max_body > 0) set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));
  set(CURLOPT_WRITEFUNCTION, &EasyHandle::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  return ok;
}

// Returning anything but the full byte count makes libcurl end with CURLE_WRITE_ERROR. The count
// is raised before the sink is called, so the chunk that crosses the cap is dropped whole: with a
// cap of 4096 and 4000 bytes received, a 200-byte chunk gives 4200 and does not reach the sink.
size_t EasyHandle::on_body(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<EasyHandle*>(self_ptr);
  const size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(self->curl_, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return bytes;  // error bodies are not the caller's data
  self->received_ += bytes;
  if (self->max_body_ > 0 && self->received_ > self->max_body_) {
    self->too_large_ = true;
    return 0;
  }
  if (self->sink_ && !self->sink_(std::string_view(data, bytes))) {
    self->sink_refused_ = true;
    return 0;
  }
  return bytes;
}

CURLcode EasyHandle::on_ssl_ctx(CURL*, void* ssl_ctx, void* self_ptr) {
  auto* self = static_cast<EasyHandle*>(self_ptr);
  // A code other than CURLE_OK ends the connection before the handshake, so a context that could
  // not take the settings is not used.
  return tls::apply_client_config(*self->tls_, static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK
                                                                               : CURLE_SSL_CIPHER;
}

// CURLE_WRITE_ERROR alone does not say who aborted, so the flags from on_body decide between
// TooLarge and Cancelled; with neither set it is Failed. An HTTP error such as 503 is still
// CURLE_OK, hence Ok. Status is filled in only then.
Response EasyHandle::finish(CURLcode code) const {
  Response r;
  const char* text = error_text() != nullptr ? error_text() : curl_easy_strerror(code);
  if (code == CURLE_OK) {
    r.outcome = Outcome::Ok;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    r.outcome = Outcome::TimedOut;
    r.error = text;
  } else if (code == CURLE_FILESIZE_EXCEEDED || (code == CURLE_WRITE_ERROR && too_large_)) {
    r.outcome = Outcome::TooLarge;
    r.error = qor_common::format("the response body is larger than the limit of {} bytes", max_body_);
  } else if (code == CURLE_WRITE_ERROR && sink_refused_) {
    r.outcome = Outcome::Cancelled;
    r.error = "the body receiver stopped the transfer";
  } else {
    r.outcome = Outcome::Failed;
    r.error = text;
  }
  return r;
}

}  // namespace detail
}  // namespace qor_http
