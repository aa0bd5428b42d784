/*
 * Hashes data fed in pieces through an OpenSSL context and compares digests as text. Library
 * failures go to QOR_CHECK and are not returned to the caller. hex_digest finishes the context, so
 * it is called once, after the last update.
 */
#include "qor-model-downloader/sha256.hpp"

#include <openssl/evp.h>

#include "qor-common/fatal.hpp"

namespace qor_model_downloader {

void Sha256::Free::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  QOR_CHECK(ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1,
            "the TLS library cannot start a SHA-256 digest");
}

void Sha256::update(std::string_view bytes) {
  QOR_CHECK(EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1, "SHA-256 update failed");
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  QOR_CHECK(EVP_DigestFinal_ex(ctx_.get(), digest, &size) == 1 && size == 32, "SHA-256 final failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0xA7 becomes "a7".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

bool digest_matches(std::string_view hex_digest, std::string_view expected) {
  if (expected.size() != hex_digest.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    char c = expected[i];
    // Folding applies to expected alone, so hex_digest must already be lowercase, as Sha256
    // produces it.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != hex_digest[i]) return false;
  }
  return true;
}

}  // namespace qor_model_downloader
