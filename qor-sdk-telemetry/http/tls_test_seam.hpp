#pragma once
// Internal: the one hook through which testing/ adds a test authority to the roots
// that build_client_config() loads. Not part of any public header, read from no
// environment variable; unset outside tests.

#include <atomic>

typedef struct x509_store_st X509_STORE;

namespace qor_http::tls::detail {

using ExtraAnchorsHook = void (*)(X509_STORE* store);

std::atomic<ExtraAnchorsHook>& extra_anchors_hook();

}  // namespace qor_http::tls::detail
