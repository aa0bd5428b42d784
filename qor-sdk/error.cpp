/*
 * Translates the core's numeric result codes into QorError values and back, and turns failures
 * that no caller can recover from into thrown faults. Recoverable failures enter through
 * handle_error, which lets success pass and hands other codes to from, where one table is
 * searched. code() searches the same table the other way, so a code taken in by from comes back
 * unchanged. The expect_ functions bypass QorError and throw InternalFault directly. The table is
 * constant and the functions share no mutable state.
 */
#include "qor-sdk/error.hpp"

#include <utility>

#include "qor-common/format.hpp"

namespace qor_sdk {

namespace {

struct CodeRow {
  std::uint32_t code;
  QorError::Kind kind;
};

// The codes with a variant of their own, in declaration order of the variants.
constexpr CodeRow CODE_TABLE[] = {
    {2, QorError::Kind::ParameterOutOfRange},
    {3, QorError::Kind::NotInitialized},
    {4, QorError::Kind::AudioConfigUnsupported},
    {5, QorError::Kind::AudioConfigMismatch},
    {7, QorError::Kind::Internal},
    {100, QorError::Kind::ModelInvalid},
    {101, QorError::Kind::ModelVersionUnsupported},
    {105, QorError::Kind::ModelTypeUnsupported},
    {102, QorError::Kind::FilePathInvalid},
    {103, QorError::Kind::FileSystem},
    {104, QorError::Kind::ModelDataUnaligned},
};

}  // namespace

QorError::QorError(Kind kind) : kind_(kind) {
  QOR_CHECK(kind != Kind::ModelDownload && kind != Kind::Unknown,
            "QorError variant {} carries a payload", kind_name(kind));
}

// Code 105 matches a row and gives ModelTypeUnsupported; 6 matches none and becomes Unknown(6).
// Code 0 has no row either and would become Unknown(0), so success must be sorted out before the
// call.
QorError QorError::from(std::uint32_t code) {
  if (code == 1) {
    throw InternalFault(
        "the C library reported an unexpected null-pointer error (code 1); this is an "
        "internal defect of the client library, which never passes a null pointer");
  }
  for (const CodeRow& row : CODE_TABLE) {
    if (row.code == code) return QorError(row.kind);
  }
  return unknown(code);
}

// Starts from the default value because the public constructor refuses the two kinds that carry a
// payload.
QorError QorError::model_download(std::string message) {
  QorError e;
  e.kind_ = Kind::ModelDownload;
  e.message_ = std::move(message);
  return e;
}

QorError QorError::unknown(std::uint32_t code) {
  QorError e;
  e.kind_ = Kind::Unknown;
  e.unknown_code_ = code;
  return e;
}

std::optional<std::uint32_t> QorError::code() const {
  if (kind_ == Kind::ModelDownload) return std::nullopt;
  if (kind_ == Kind::Unknown) return unknown_code_;
  for (const CodeRow& row : CODE_TABLE) {
    if (row.kind == kind_) return row.code;
  }
  // Reached only by a kind with neither a row nor a branch above, so a new variant without payload
  // needs its row in CODE_TABLE.
  QOR_FATAL("QorError variant {} without a code row", static_cast<int>(kind_));
}

const char* kind_name(QorError::Kind kind) {
  switch (kind) {
    case QorError::Kind::ParameterOutOfRange:
      return "ParameterOutOfRange";
    case QorError::Kind::NotInitialized:
      return "NotInitialized";
    case QorError::Kind::AudioConfigUnsupported:
      return "AudioConfigUnsupported";
    case QorError::Kind::AudioConfigMismatch:
      return "AudioConfigMismatch";
    case QorError::Kind::Internal:
      return "Internal";
    case QorError::Kind::ModelInvalid:
      return "ModelInvalid";
    case QorError::Kind::ModelVersionUnsupported:
      return "ModelVersionUnsupported";
    case QorError::Kind::ModelTypeUnsupported:
      return "ModelTypeUnsupported";
    case QorError::Kind::FilePathInvalid:
      return "FilePathInvalid";
    case QorError::Kind::FileSystem:
      return "FileSystem";
    case QorError::Kind::ModelDataUnaligned:
      return "ModelDataUnaligned";
    case QorError::Kind::ModelDownload:
      return "ModelDownload";
    case QorError::Kind::Unknown:
      return "Unknown";
  }
  // The switch has no default, so compilers can warn about a variant left out; this line serves
  // values outside the enumeration.
  return "?";
}

// Code 1 leaves as the InternalFault thrown by from, not as a failed Status.
Status handle_error(std::uint32_t code) {
  if (code == 0) return {};
  return qor_common::unexpected(QorError::from(code));
}

void expect_success(QorErrorCode code, const char* message) {
  if (code != QorErrorCode::Success) throw InternalFault(message);
}

void expect_query_success(QorErrorCode code, const char* function) {
  if (code == QorErrorCode::Success) return;
  throw InternalFault(
      qor_common::format("`{}` failed. This is a bug, please open an issue on GitHub for further "
                         "investigation. (received code {}, expected 0)",
                         function, static_cast<std::uint32_t>(code)));
}

}  // namespace qor_sdk
