/*
 * Checks that ModelStorage::from_file maps a model file, decodes it without copying the weights,
 * and reports failures by kind. The tests open a path they prepared and then inspect either the
 * storage or the typed error. A path that cannot be mapped gives an Io error, while an empty file
 * gets past that stage and fails as a Decode error.
 */
#include "qor-processor/model_storage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/support/model_files.hpp"

namespace qor {
namespace {

TEST(ModelStorage, MapsTheWholeFileAndDecodesItInPlace) {
  const std::string path = testing_support::model_dir() + "/storage_dfn.qormodel";
  const auto bytes = testing_support::make_model("dfn", "storage_dfn.qormodel");
  auto storage = ModelStorage::from_file(path.c_str());
  ASSERT_TRUE(storage.ok()) << storage.error().describe();
  const ModelStorage& s = *storage.value();
  EXPECT_TRUE(s.is_mapped());
  ASSERT_EQ(s.bytes().size(), bytes.size());
  EXPECT_TRUE(std::equal(s.bytes().begin(), s.bytes().end(), bytes.data()));
  const float* weight = s.model().network().dfn()->params.erb_matrix.data();
  // The weight pointer must lie between the first mapped byte and one past the last. A decoder
  // that copied the matrix would hand out memory outside that range.
  EXPECT_GE(reinterpret_cast<const std::uint8_t*>(weight), s.bytes().data());
  EXPECT_LT(reinterpret_cast<const std::uint8_t*>(weight), s.bytes().data() + s.bytes().size());
}

struct IoCase {
  std::string name;
  std::string message;  // the start of the system error text
};

class ModelStorageIo : public ::testing::TestWithParam<IoCase> {};

// Files that cannot be mapped fail with the system error and the path; an empty file
// reaches the reader.
TEST_P(ModelStorageIo, CarriesTheSystemErrorAndThePath) {
  const std::string dir = testing_support::fresh_dir("storage_io_" + GetParam().name);
  std::string path = dir + "/missing.qormodel";
  // The directory exists but is no regular file, so it reaches a later check than the missing
  // path, which already fails to open.
  if (GetParam().name == "directory") path = dir;
  auto storage = ModelStorage::from_file(path.c_str());
  ASSERT_FALSE(storage.ok());
  const auto* io = storage.error().get_if<qormodel::Error::Io>();
  ASSERT_NE(io, nullptr) << storage.error().describe();
  EXPECT_EQ(io->path, path);
  // rfind from position 0 can match only at the start, so this tests a prefix and leaves the
  // system's own wording open.
  EXPECT_EQ(io->error.rfind(GetParam().message, 0), 0u) << io->error;
}

INSTANTIATE_TEST_SUITE_P(Files, ModelStorageIo,
                         ::testing::Values(IoCase{"missing", "open: "},
                                           IoCase{"directory", "not a regular file: "}),
                         [](const auto& info) { return info.param.name; });

TEST(ModelStorage, AnEmptyFileIsLeftToTheReader) {
  const std::string path = testing_support::fresh_dir("storage_empty") + "/empty.qormodel";
  std::ofstream(path).close();
  auto storage = ModelStorage::from_file(path.c_str());
  ASSERT_FALSE(storage.ok());
  EXPECT_TRUE(storage.error().is<qormodel::Error::Decode>()) << storage.error().describe();
}

}  // namespace
}  // namespace qor
