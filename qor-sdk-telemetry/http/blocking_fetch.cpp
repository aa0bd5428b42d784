/*
 * Runs one libcurl transfer on the calling thread: configure loads the request into a local
 * handle, curl_easy_perform blocks, and finish turns the result code into the Response.
 */
#include "qor-sdk-telemetry/http/blocking_fetch.hpp"

#include "qor-sdk-telemetry/http/easy_handle.hpp"

namespace qor_http {

Response fetch(const Request& request, const tls::ClientConfig& tls, const BodySink& sink,
               std::size_t max_body) {
  detail::EasyHandle easy;
  if (!easy.configure(request, tls, max_body, sink)) {
    Response r;
    r.outcome = Outcome::InvalidRequest;
    r.error = "the request was refused before sending (URL or method)";
    return r;
  }
  return easy.finish(curl_easy_perform(easy.get()));
}

}  // namespace qor_http
