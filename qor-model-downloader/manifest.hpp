#pragma once
// The artifacts host's list of downloadable models: per model identifier, one entry per
// model-format version ("v7") with the file's location on the host, the local file name
// and the file's SHA-256.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qor-common/result.hpp"

namespace qor_model_downloader::manifest {

struct ModelMetadata {
  std::string file;      // path on the host, relative to its base address
  std::string filename;  // name of the file to create in the download directory
  std::string checksum;  // SHA-256 of the file, 64 hexadecimal digits
  friend bool operator==(const ModelMetadata&, const ModelMetadata&) = default;
};

struct Model {
  std::unordered_map<std::string, ModelMetadata> versions;
  friend bool operator==(const Model&, const Model&) = default;
};

struct Manifest {
  std::unordered_map<std::string, Model> models;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Containers nested deeper than this are refused, skipped values included.
inline constexpr std::size_t kRecursionLimit = 128;

// Reads the whole document. Each record is an object (keys in any order, unknown keys
// skipped, each known key once) or an array of its values in declaration order; every
// entry is typed whether or not it is used. The error is the reader's message followed
// by " at line L column C" (line from 1; column counts the bytes of that line up to and
// including the one where reading stopped, 0 when none was read).
qor_common::Result<Manifest, std::string> parse(std::string_view document);

}  // namespace qor_model_downloader::manifest
