/*
 * Builds the fixed client TLS settings with their root store, and writes such settings onto
 * OpenSSL contexts. Building parses the embedded certificates, lets the optional hook add more,
 * fills in the protocol choices and then applies the result to a throwaway context, so a refusal
 * stops the program here and not at the first connection. The store is reference-counted and
 * shared between copies of the settings and the contexts that use it.
 */
#include "qor-sdk-telemetry/http/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "qor-common/fatal.hpp"
#include "qor-sdk-telemetry/http/tls_test_seam.hpp"

namespace qor_http::tls {

namespace detail {
extern const char kPublicRootsPem[];
extern const std::size_t kPublicRootsFiles;

std::atomic<ExtraAnchorsHook>& extra_anchors_hook() {
  // Created on first use, so the order of static initialization doesn't matter; null means there
  // are no extra anchors.
  static std::atomic<ExtraAnchorsHook> hook{nullptr};
  return hook;
}
}  // namespace detail

namespace {

int openssl_version(TlsVersion v) { return v == TlsVersion::Tls13 ? TLS1_3_VERSION : TLS1_2_VERSION; }

// Parses the embedded bundle into a fresh store; returns the number of anchors added.
std::size_t load_public_roots(X509_STORE* store) {
  // A length of -1 makes OpenSSL measure the text with strlen, so the array must end in a NUL.
  BIO* bio = BIO_new_mem_buf(detail::kPublicRootsPem, -1);
  QOR_CHECK(bio != nullptr, "out of memory reading the built-in roots");
  std::size_t count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so the certificate is freed whether or not it was added.
    if (X509_STORE_add_cert(store, cert) == 1) ++count;
    X509_free(cert);
  }
  ERR_clear_error();  // the loop ends on "no start line"
  BIO_free(bio);
  return count;
}

}  // namespace

// Each name is preceded by one length byte, which limits it to 1 to 255 bytes. {"h2", "http/1.1"}
// becomes 02 "h2" 08 "http/1.1", 12 bytes in all.
std::string alpn_wire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const std::string& p : protocols) {
    QOR_CHECK(!p.empty() && p.size() < 256, "ALPN name of {} bytes", p.size());
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

ClientConfig build_client_config() {
  ClientConfig config;
  X509_STORE* store = X509_STORE_new();
  QOR_CHECK(store != nullptr, "out of memory building the root store");
  config.roots.reset(store, X509_STORE_free);
  config.root_count = load_public_roots(store);
  QOR_CHECK(config.root_count > 0, "the built-in root bundle holds no certificate");
  // Runs after the count is checked, so extra anchors can't hide an empty bundle, and root_count
  // leaves them out.
  if (detail::ExtraAnchorsHook hook = detail::extra_anchors_hook().load()) hook(store);

  config.min_version = TlsVersion::Tls12;
  config.max_version = TlsVersion::Tls13;
  config.tls13_suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
  config.tls12_suites =
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
  config.groups = "X25519:P-256:P-384";
  config.signature_algorithms =
      "ECDSA+SHA384:ECDSA+SHA256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:"
      "rsa_pss_rsae_sha256:RSA+SHA512:RSA+SHA384:RSA+SHA256";
  config.alpn = {"h2", "http/1.1"};

  // The library must take every setting; a build that cannot is broken.
  SSL_CTX* probe = SSL_CTX_new(TLS_client_method());
  QOR_CHECK(probe != nullptr, "cannot create a TLS context");
  const bool accepted = apply_client_config(config, probe);
  SSL_CTX_free(probe);
  QOR_CHECK(accepted, "the TLS library refuses TLS 1.2/1.3 or the fixed suites and groups");
  return config;
}

bool apply_client_config(const ClientConfig& config, SSL_CTX* ctx) {
  if (!config.roots || ctx == nullptr) return false;
  // The chain stops at the first refusal, and settings made before it stay on the context; after
  // false the context is partly configured.
  bool ok = SSL_CTX_set_min_proto_version(ctx, openssl_version(config.min_version)) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, openssl_version(config.max_version)) == 1 &&
            SSL_CTX_set_ciphersuites(ctx, config.tls13_suites.c_str()) == 1 &&
            SSL_CTX_set_cipher_list(ctx, config.tls12_suites.c_str()) == 1 &&
            SSL_CTX_set1_groups_list(ctx, config.groups.c_str()) == 1 &&
            SSL_CTX_set1_sigalgs_list(ctx, config.signature_algorithms.c_str()) == 1;
  if (ok) {
    const std::string wire = alpn_wire(config.alpn);
    // 0 is success here.
    ok = SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                 static_cast<unsigned>(wire.size())) == 0;
  }
  if (ok) {
    // The set1 call takes a reference of its own, so the context may outlive `config`.
    SSL_CTX_set1_cert_store(ctx, config.roots.get());
    // Makes the handshake fail when the server's chain doesn't lead to one of these roots.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_client_cert_cb(ctx, nullptr);  // no client authentication
  }
  // Errors left on this thread's queue could be mistaken for those of a later TLS call.
  ERR_clear_error();
  return ok;
}

}  // namespace qor_http::tls
