/*
 * Keeps a list of PEM texts and, through a hook, adds their certificates to each root store being
 * built. Adding a text also sets the hook; forgetting empties the list and unsets it. A mutex
 * guards the list, since stores may be built on another thread.
 */
#include "qor-sdk-telemetry/http/testing/trust_for_tests.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>
#include <vector>

#include "qor-sdk-telemetry/http/tls_test_seam.hpp"

namespace qor_http::testing {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_pems;

void add_extra(X509_STORE* store) {
  std::lock_guard lock(g_mutex);
  for (const std::string& pem : g_pems) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      // The store holds its own reference, so ours is released.
      X509_free(cert);
    }
    ERR_clear_error();
    BIO_free(bio);
  }
}

}  // namespace

void trust_additionally(const std::string& pem) {
  std::lock_guard lock(g_mutex);
  g_pems.push_back(pem);
  tls::detail::extra_anchors_hook().store(&add_extra);
}

void forget_additional() {
  std::lock_guard lock(g_mutex);
  g_pems.clear();
  tls::detail::extra_anchors_hook().store(nullptr);
}

}  // namespace qor_http::testing
