#pragma once
// Test-only: an HTTPS artifacts host on 127.0.0.1 (artifact_server.py) serving the files
// of a directory, with a certificate of the transport tests' authority A; and the
// settings that point the downloader at it. Every start and stop is time-bounded.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qor-model-downloader/download_detail.hpp"

namespace qor_model_downloader::testing {

class ArtifactServer {
 public:
  // Serves `root`. `trusted`: with the certificate of authority A (trusted by the
  // fixture), else with B's, which nothing trusts. Fails the test when it cannot start.
  explicit ArtifactServer(const std::string& root, bool trusted = true);
  ~ArtifactServer();
  ArtifactServer(const ArtifactServer&) = delete;
  ArtifactServer& operator=(const ArtifactServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>/<prefix>"
  std::string base_url(const std::string& prefix = "") const;
  // The paths requested so far, in order.
  std::vector<std::string> requested_paths() const;

 private:
  std::string log_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Settings aimed at `base_url` with short time limits and the given model cap.
detail::Settings loopback_settings(const std::string& base_url, std::uint64_t model_cap = 1 << 24);

}  // namespace qor_model_downloader::testing
