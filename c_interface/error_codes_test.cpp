/*
 * Checks both error conversions row by row against expected codes, then the process-wide wrapper
 * id cell and the version queries, none of which needs a model or processor handle.
 */
#include "c_interface/error_codes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor-common/sdk_wrapper.hpp"

namespace c_interface {
namespace {

using qor::ProcessorError;

TEST(ProcessorErrorCodes, OneTableAndMembersBeyondItAreInternal) {
  // The last two rows lie past the end of the lookup table: a named member without an entry, and a
  // number cast into the enum. Both must take the fallback instead of reading out of bounds.
  const std::vector<std::pair<ProcessorError, QorErrorCode>> table = {
      {ProcessorError::ParameterOutOfRange, QorErrorCode::ParameterOutOfRange},
      {ProcessorError::NotInitialized, QorErrorCode::NotInitialized},
      {ProcessorError::AudioConfigUnsupported, QorErrorCode::AudioConfigUnsupported},
      {ProcessorError::AudioConfigMismatch, QorErrorCode::AudioConfigMismatch},
      {ProcessorError::Internal, QorErrorCode::Internal},
      {ProcessorError::ModelTypeUnsupported, QorErrorCode::ModelTypeUnsupported},
      {ProcessorError::VoiceprintMissing, QorErrorCode::Internal},
      {static_cast<ProcessorError>(200), QorErrorCode::Internal},
  };
  for (const auto& [error, code] : table) {
    EXPECT_EQ(to_error_code(error), code) << "member " << static_cast<int>(error);
  }
  // The loop compares enumerators only, so this pins the number that C callers see.
  EXPECT_EQ(static_cast<std::uint32_t>(QorErrorCode::ModelTypeUnsupported), 105u);
}

TEST(ModelErrorCodes, VersionAlignmentAndIoHaveTheirOwnEverythingElseIsInvalid) {
  using E = qormodel::Error;
  // The first three kinds have codes of their own; the five after them share the fallback.
  const std::vector<std::pair<E, QorErrorCode>> table = {
      {E{E::UnsupportedVersion{7, 6}}, QorErrorCode::ModelVersionUnsupported},
      {E{E::MisalignedBuffer{64}}, QorErrorCode::ModelDataUnaligned},
      {E{E::Io{"open: No such file or directory", "/x"}}, QorErrorCode::FileSystem},
      {E{E::Decode{qormodel::DecodeError{qormodel::DecodeError::Truncated{2}}}},
       QorErrorCode::ModelInvalid},
      {E{E::InvalidMagic{}}, QorErrorCode::ModelInvalid},
      {E{E::LengthMismatch{10, 9}}, QorErrorCode::ModelInvalid},
      {E{E::HeaderChecksumMismatch{}}, QorErrorCode::ModelInvalid},
      {E{E::BodyChecksumMismatch{}}, QorErrorCode::ModelInvalid},
  };
  for (const auto& [error, code] : table) {
    EXPECT_EQ(to_error_code(error), code) << error.describe();
  }
}

// The only test of this binary that touches the process's wrapper cell.
TEST(SdkWrapperId, IgnoresIdsAboveNineAndKeepsTheFirstAcceptedOne) {
  // The cell keeps its first accepted id for the life of the process, so it has to be empty here
  // for the later steps to mean anything.
  auto& cell = qor_common::sdk_wrapper_id();
  ASSERT_TRUE(cell.empty());
  EXPECT_EQ(qor_common::sdk_wrapper_text(cell.get()), "c");
  // 10 is the first id out of range; being ignored, it leaves the cell free for 2.
  qor_set_sdk_wrapper_id(10);
  EXPECT_TRUE(cell.empty());
  qor_set_sdk_wrapper_id(2);
  qor_set_sdk_wrapper_id(3);
  EXPECT_EQ(cell.get(), qor_common::SdkWrapper::Rs);
  EXPECT_EQ(qor_common::sdk_wrapper_text(cell.get()), "rs");
}

TEST(ProcessWide, VersionsNeedNoObject) {
  EXPECT_STREQ(qor_get_sdk_version(), "0.23.0");
  // Compares addresses, not text: repeated calls return the same pointer.
  EXPECT_EQ(qor_get_sdk_version(), qor_get_sdk_version());
  EXPECT_EQ(qor_get_compatible_model_version(), 7u);
}

}  // namespace
}  // namespace c_interface
