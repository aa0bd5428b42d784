#pragma once
// Model download by identifier: the manifest is read from the artifacts host on every
// call, the entry of the model-format version this build loads is picked, a file
// already in the directory is kept when its SHA-256 matches, and otherwise the file is
// fetched over HTTPS into a temporary sibling, verified and renamed into place.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "qor-common/result.hpp"

namespace qor_model_downloader {

// Every failure of a download; text() is exactly what the caller shows.
class Error {
 public:
  enum class Kind {
    Io,                        // "I/O error: {}"
    ManifestDownload,          // "Failed to download manifest: {}"
    ManifestParse,             // "Failed to parse manifest: {}"
    ModelNotFound,             // "Model `{}` not found in manifest"
    MissingCompatibleVersion,  // "Model `{}` missing compatible version v{}"
    ModelFileDownload,         // "Failed to download model file: {}"
    ChecksumMismatch,          // "Checksum mismatch for downloaded model"
  };

  static Error io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static Error manifest_download(std::string detail) { return {Kind::ManifestDownload, std::move(detail)}; }
  static Error manifest_parse(std::string detail) { return {Kind::ManifestParse, std::move(detail)}; }
  static Error model_not_found(std::string model_id) { return {Kind::ModelNotFound, std::move(model_id)}; }
  static Error missing_compatible_version(std::string model_id, std::uint32_t version) {
    return {Kind::MissingCompatibleVersion, std::move(model_id), version};
  }
  static Error model_file_download(std::string detail) { return {Kind::ModelFileDownload, std::move(detail)}; }
  static Error checksum_mismatch() { return {Kind::ChecksumMismatch, {}}; }

  Kind kind() const { return kind_; }
  // The payload: the underlying error's text, or the model identifier.
  const std::string& detail() const { return detail_; }
  std::uint32_t version() const { return version_; }
  std::string text() const;

 private:
  Error(Kind kind, std::string detail, std::uint32_t version = 0)
      : kind_(kind), detail_(std::move(detail)), version_(version) {}
  Kind kind_;
  std::string detail_;
  std::uint32_t version_;
};

// Downloads model `model_id` into `download_dir` (created with its parents; "" is the
// current directory) and returns download_dir / <the manifest's file name>.
// `compatible_version` is the model container version this build loads
// (qor_get_compatible_model_version()); it picks the manifest entry "v<version>".
// Blocks for the whole transfer.
qor_common::Result<std::filesystem::path, Error> download(std::string_view model_id,
                                                          const std::filesystem::path& download_dir,
                                                          std::uint32_t compatible_version);

// The temporary sibling of `target`: "<final component>.<process id>.<n>.download" in the
// same directory, n taken from a process-wide counter that starts at 0.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Whether the SHA-256 of the file's bytes equals `expected` (64 hexadecimal digits, any
// case, nothing trimmed). The file is read in chunks of 8192 bytes.
qor_common::Result<bool, Error> checksum_matches(const std::filesystem::path& path, std::string_view expected);

}  // namespace qor_model_downloader
