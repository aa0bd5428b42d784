/*
 * Gives the tests scoped ownership of C handles and a way to see whether a model file is still in
 * use. The make and load helpers call the C create functions, record a failure without stopping
 * the test and return a unique_ptr that releases through the matching destroy function. The two
 * counters read /proc, so they mean something only where proc_available() is true.
 */
#pragma once
// Helpers of the C interface tests: owning holders for the handles, writer models, and
// what the process has mapped and open.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "c_interface/qor_sdk.h"
#include "testing/support/model_files.hpp"

namespace c_interface {

struct ModelDeleter {
  void operator()(QorModelHandle* model) const { qor_model_destroy(model); }
};
using ModelPtr = std::unique_ptr<QorModelHandle, ModelDeleter>;

struct ProcessorDeleter {
  void operator()(QorProcessorHandle* processor) const { qor_processor_destroy(processor); }
};
using ProcessorPtr = std::unique_ptr<QorProcessorHandle, ProcessorDeleter>;

struct ContextDeleter {
  void operator()(QorProcessorContextHandle* context) const {
    qor_processor_context_destroy(context);
  }
};
using ContextPtr = std::unique_ptr<QorProcessorContextHandle, ContextDeleter>;

// A processor of the model (no metrics record), or null after a failed test expectation.
inline ProcessorPtr make_processor(const QorModelHandle* model) {
  QorProcessorHandle* processor = nullptr;
  EXPECT_EQ(qor_processor_create(&processor, model, nullptr), QorErrorCode::Success);
  return ProcessorPtr(processor);
}

// As with make_processor, a failed create is recorded and the holder comes back null.
inline ContextPtr make_context(const QorProcessorHandle* processor) {
  QorProcessorContextHandle* context = nullptr;
  EXPECT_EQ(qor_processor_context_create(&context, processor), QorErrorCode::Success);
  return ContextPtr(context);
}

// A writer model written under model_dir()/c_interface_<file_name>.
struct WriterFile {
  testing_support::AlignedBuffer bytes;
  std::string path;
};
inline WriterFile writer_file(const std::string& description, const std::string& file_name) {
  WriterFile f;
  f.bytes = testing_support::make_model(description, "c_interface_" + file_name);
  // The path is put together here a second time and has to agree with where make_model places the
  // file of that name.
  f.path = testing_support::model_dir() + "/c_interface_" + file_name;
  return f;
}

// ASSERT cannot be used in a function that returns a value, so a failed load yields a null holder;
// callers test it before using the model.
inline ModelPtr load_buffer(const testing_support::AlignedBuffer& bytes) {
  QorModelHandle* model = nullptr;
  const QorErrorCode code = qor_model_create_from_buffer(&model, bytes.data(), bytes.size());
  EXPECT_EQ(code, QorErrorCode::Success);
  return ModelPtr(model);
}

// Lines of /proc/self/maps that map `path`.
inline int mappings_of(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  // The kernel lists resolved paths, so links in `path` are resolved first; the weak form also
  // accepts a file that no longer exists.
  const std::string canonical = std::filesystem::weakly_canonical(path).string();
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    // The path ends each line, so only the tail is compared. The length test has to come first: on
    // a shorter line the subtraction would wrap and compare would throw.
    if (line.size() >= canonical.size() &&
        line.compare(line.size() - canonical.size(), canonical.size(), canonical) == 0) {
      ++count;
    }
  }
  return count;
}

// Descriptors of this process open on `path`.
inline int descriptors_of(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path canonical = fs::weakly_canonical(path);
  int count = 0;
  std::error_code ec;
  // With the error code passed in, a directory that cannot be opened gives an empty loop and a
  // count of 0.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    // A descriptor can close between listing and reading its link; such an entry is skipped.
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(entry.path(), link_ec);
    if (!link_ec && target == canonical) ++count;
  }
  return count;
}

// Without /proc both counters return 0, which would look the same as a released file, so a test
// can ask here first.
inline bool proc_available() {
  return std::filesystem::exists("/proc/self/maps");
}

}  // namespace c_interface
