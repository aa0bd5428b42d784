/*
 * Checks how the numeric codes of the C interface become QorError values and turn back into codes,
 * and how handle_error wraps the same codes in a Status. One parameterized test sends each code
 * through both routes and compares the results. The plain tests cover enumerator order, equality
 * of unknown codes, the download error that carries text instead of a code, and code 1, which
 * throws InternalFault on either route.
 */
#include "qor-sdk/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor_sdk {
namespace {

using Kind = QorError::Kind;

struct CodeCase {
  std::uint32_t code;
  Kind kind;
};

class ErrorFromCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(ErrorFromCode, GivesItsVariantAndBack) {
  const CodeCase& c = GetParam();
  const QorError e = QorError::from(c.code);
  EXPECT_EQ(e.kind(), c.kind) << kind_name(e.kind());
  EXPECT_EQ(e.code(), c.code);
  EXPECT_TRUE(e.download_message().empty());
  EXPECT_EQ(QorError::from(*e.code()), e);
  const Status s = handle_error(c.code);
  // QorError::from(0) yields Unknown with code 0, but handle_error(0) is a success, so this case
  // has to leave before the error() comparison below.
  if (c.code == 0) {
    EXPECT_TRUE(s.ok()) << "0 is success; only QorError::from gives it a value";
    return;
  }
  // Stops here on an unexpected success, because error() is only meaningful on a failed Status.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), e);
}

// The variants with a code of their own, in declaration order (105 before 102), then
// codes without a variant: 0 and 6 among them.
INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorFromCode,
    ::testing::Values(
        CodeCase{2, Kind::ParameterOutOfRange}, CodeCase{3, Kind::NotInitialized},
        CodeCase{4, Kind::AudioConfigUnsupported}, CodeCase{5, Kind::AudioConfigMismatch},
        CodeCase{7, Kind::Internal}, CodeCase{100, Kind::ModelInvalid},
        CodeCase{101, Kind::ModelVersionUnsupported}, CodeCase{105, Kind::ModelTypeUnsupported},
        CodeCase{102, Kind::FilePathInvalid}, CodeCase{103, Kind::FileSystem},
        CodeCase{104, Kind::ModelDataUnaligned}, CodeCase{0, Kind::Unknown},
        CodeCase{6, Kind::Unknown}, CodeCase{8, Kind::Unknown}, CodeCase{99, Kind::Unknown},
        CodeCase{106, Kind::Unknown}, CodeCase{0xffffffffu, Kind::Unknown}),
    [](const auto& info) { return std::to_string(info.param.code); });

TEST(QorError, DeclarationOrderDoesNotFollowTheCodes) {
  EXPECT_LT(static_cast<int>(Kind::ModelTypeUnsupported), static_cast<int>(Kind::FilePathInvalid));
  EXPECT_EQ(static_cast<int>(Kind::ParameterOutOfRange), 0);
  // The eleven kinds with codes in the table above, plus ModelDownload, fill 0 to 11 and leave 12
  // for Unknown.
  EXPECT_EQ(static_cast<int>(Kind::Unknown), 12);
}

TEST(QorError, UnknownCodesAreDistinctValues) {
  EXPECT_EQ(QorError::from(6), QorError::unknown(6));
  EXPECT_NE(QorError::from(6), QorError::from(8));
  EXPECT_NE(QorError::from(0), QorError(Kind::Internal));
}

TEST(QorError, ModelDownloadKeepsTheDownloaderTextAndHasNoCode) {
  const std::string text = "Checksum mismatch for downloaded model";
  const QorError e = QorError::model_download(text);
  EXPECT_EQ(e.kind(), Kind::ModelDownload);
  EXPECT_EQ(e.download_message(), text);
  EXPECT_EQ(e.code(), std::nullopt);
  // The explicit length of 14 keeps the zero byte and the x after it; built from the literal
  // alone, the string would end after the 0xff byte.
  const std::string bytes("I/O error: \xff\0x", 14);
  EXPECT_EQ(QorError::model_download(bytes).download_message(), bytes);
}

TEST(QorError, SuccessIsNoError) {
  EXPECT_TRUE(handle_error(QorErrorCode::Success).ok());
}

TEST(QorError, NullPointerCodeIsAnInternalFaultNotAnError) {
  EXPECT_THROW((void)QorError::from(1), InternalFault);
  EXPECT_THROW((void)handle_error(QorErrorCode::NullPointer), InternalFault);
  // A fault is not one of the recoverable errors a caller catches as std::runtime_error.
  static_assert(!std::is_base_of_v<std::runtime_error, InternalFault>);
}

}  // namespace
}  // namespace qor_sdk
