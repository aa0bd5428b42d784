#pragma once
// The TLS settings of every outgoing HTTPS connection of the SDK (metrics export and
// model download): the built-in public roots only, TLS 1.3 and 1.2, a fixed set of
// suites and groups, no client certificate.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_st X509_STORE;

namespace qor_http::tls {

enum class TlsVersion { Tls12, Tls13 };

// One client's TLS configuration. Copies share the (read-only) root store.
struct ClientConfig {
  std::shared_ptr<X509_STORE> roots;  // the only trust anchors; the system store is never read
  std::size_t root_count = 0;
  TlsVersion min_version = TlsVersion::Tls12;
  TlsVersion max_version = TlsVersion::Tls13;
  std::string tls13_suites;          // OpenSSL names, in preference order
  std::string tls12_suites;          // ECDHE with ECDSA, then RSA certificates
  std::string groups;                // key-exchange groups
  std::string signature_algorithms;
  std::vector<std::string> alpn;     // "h2", then "http/1.1"
};

// Never fails: the settings are fixed, and a TLS library that refuses them is a
// broken installation (fatal).
ClientConfig build_client_config();

// Puts `config` on a connection context: its roots replace whatever store the context
// had. False when the TLS library refuses a setting.
bool apply_client_config(const ClientConfig& config, SSL_CTX* ctx);

// The ALPN list in wire form (length-prefixed names).
std::string alpn_wire(const std::vector<std::string>& protocols);

}  // namespace qor_http::tls
