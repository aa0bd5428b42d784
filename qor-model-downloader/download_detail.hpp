#pragma once
// Internal: the downloader's fixed settings as values, so that tests can point it at a
// loopback server and use small limits. Not part of the public header.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "qor-model-downloader/download.hpp"
#include "qor-model-downloader/https_fetch.hpp"

namespace qor_model_downloader::detail {

inline constexpr std::uint64_t kMaxManifestBytes = 10485760;

struct Settings {
  std::string base_url;   // "https://host/", the manifest and the files are below it
  FetchLimits manifest;   // max_body is kMaxManifestBytes
  FetchLimits model;      // max_body caps a model file
  // Temporary names tried before giving up when each one is taken already.
  unsigned temp_name_attempts = 1000;
};

// The settings download() uses: the build's artifacts host, a 2 GiB model cap.
Settings default_settings();

qor_common::Result<std::filesystem::path, Error> download_with(const Settings& settings, std::string_view model_id,
                                                               const std::filesystem::path& download_dir,
                                                               std::uint32_t compatible_version);

// A file name that names a file directly inside the download directory: not empty, not
// "." or "..", without "/" and without NUL (a C string would end at the NUL).
bool is_plain_file_name(std::string_view name);

}  // namespace qor_model_downloader::detail
