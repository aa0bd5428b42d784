/*
 * Turns a textual model description into a file by running the Python writer, then hands back its
 * bytes and, on request, its parsed manifest. Both makers go through run_writer, which writes
 * under temporary names, checks the exit status, reads the results and renames them into place. A
 * failed writer run is recorded as a test failure and gives an empty buffer, so the calling test
 * carries on unless it checks.
 */
#include "testing/support/model_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {

namespace {

// Splits on runs of whitespace, with no quoting, so an argument cannot contain a space.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) out.push_back(word);
  return out;
}

// Writes to a name of this process and renames, so that test binaries running at the
// same time never read a half-written file.
ModelFile run_writer(const std::string& description, const std::string& file_name,
                     bool manifest) {
  namespace fs = std::filesystem;
  ModelFile out;
  out.path = model_dir() + "/" + file_name;
  const std::string tmp = out.path + "." + std::to_string(::getpid()) + ".tmp";
  const std::string manifest_path = out.path + ".manifest";
  const std::string manifest_tmp = manifest_path + "." + std::to_string(::getpid()) + ".tmp";
  std::vector<std::string> args{tmp};
  for (auto& a : split(description)) args.push_back(a);
  if (manifest) {
    args.push_back("--manifest");
    args.push_back(manifest_tmp);
  }
  const int status = run_python("testing/qormodel_writer/make_model.py", args);
  if (status != 0) {
    ADD_FAILURE() << "the model writer failed (status " << status << ") for: " << description;
    return out;
  }
  // Read before the rename: another process may replace the final file at any moment, while the
  // temporary name belongs to this one.
  out.bytes = read_file_aligned(tmp);
  std::error_code ec;
  fs::rename(tmp, out.path, ec);
  if (manifest) {
    out.tensors = read_manifest(manifest_tmp);
    fs::rename(manifest_tmp, manifest_path, ec);
  }
  return out;
}

}  // namespace

std::string model_dir() {
  const std::string dir = binary_dir() + "/test-data/models";
  std::filesystem::create_directories(dir);
  return dir;
}

AlignedBuffer make_model(const std::string& description, const std::string& file_name) {
  return run_writer(description, file_name, false).bytes;
}

ModelFile make_model_with_manifest(const std::string& description, const std::string& file_name) {
  return run_writer(description, file_name, true);
}

std::vector<ManifestTensor> read_manifest(const std::string& path) {
  std::vector<ManifestTensor> out;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot open manifest " << path;
    return out;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    ManifestTensor t;
    // A path and eleven integers; shape and strides take four each whatever ndim says, so a
    // shorter line fails the check below.
    fields >> t.path >> t.start >> t.end >> t.ndim;
    for (auto& v : t.shape) fields >> v;
    for (auto& v : t.strides) fields >> v;
    if (!fields) {
      ADD_FAILURE() << "bad manifest line in " << path << ": " << line;
      // A bad line fails the test but is skipped, so later records are still returned.
      continue;
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace testing_support
