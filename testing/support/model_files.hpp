#pragma once
// Model files for tests, made at test time by the project's one model writer
// (testing/qormodel_writer). These allocate and spawn a process: test set-up only.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/support/support.hpp"

namespace testing_support {

// One line of the writer's tensor manifest: a tensor record as written.
struct ManifestTensor {
  std::string path;  // e.g. "network.params.encoder.erb_input_conv.conv.weight"
  std::uint64_t start = 0;  // byte offsets into the data region
  std::uint64_t end = 0;
  std::uint64_t ndim = 0;
  std::array<std::uint64_t, 4> shape{};
  std::array<std::uint64_t, 4> strides{};
};

struct ModelFile {
  AlignedBuffer bytes;  // the whole file, 64-byte aligned
  std::string path;     // where it was written
  std::vector<ManifestTensor> tensors;  // in file order (empty unless asked for)
};

// The directory under the build tree where model files are written.
std::string model_dir();

// Runs `make_model.py <model_dir()>/<file_name> <description>` (the description is the
// writer's command line, split on spaces: "dfn vad=True seed=3 --damage bad_magic") and
// returns the file in a 64-byte aligned buffer. When the writer fails, the test fails
// and the buffer is empty.
AlignedBuffer make_model(const std::string& description, const std::string& file_name);

// The same, with the writer's manifest of every tensor record.
ModelFile make_model_with_manifest(const std::string& description, const std::string& file_name);

// Parses a manifest file written by the writer's --manifest option.
std::vector<ManifestTensor> read_manifest(const std::string& path);

}  // namespace testing_support
