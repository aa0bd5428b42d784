#pragma once
// Incremental SHA-256 over OpenSSL, rendered as 64 lowercase hexadecimal digits.

#include <memory>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace qor_model_downloader {

class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // The digest of everything fed so far; ends the computation.
  std::string hex_digest();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// True when `expected` has the length of `hex_digest` and equals it ignoring ASCII case.
bool digest_matches(std::string_view hex_digest, std::string_view expected);

}  // namespace qor_model_downloader
