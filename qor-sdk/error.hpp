#pragma once
// QorError: the client library's one error value, made from the core's result codes, by
// the model download and by checks made before a core call. InternalFault: what the
// client library throws when the core breaks a promise a correct caller relies on.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "c_interface/qor_sdk.h"
#include "qor-common/result.hpp"

namespace qor_sdk {

class QorError {
 public:
  // In declaration order; the order does not follow the codes (ModelTypeUnsupported,
  // code 105, stands before FilePathInvalid, code 102).
  enum class Kind : std::uint8_t {
    ParameterOutOfRange,      // 2
    NotInitialized,           // 3
    AudioConfigUnsupported,   // 4
    AudioConfigMismatch,      // 5
    Internal,                 // 7
    ModelInvalid,             // 100
    ModelVersionUnsupported,  // 101
    ModelTypeUnsupported,     // 105
    FilePathInvalid,          // 102
    FileSystem,               // 103
    ModelDataUnaligned,       // 104
    ModelDownload,            // no code: carries the downloader's text
    Unknown,                  // every other code: carries it
  };

  // Unknown(0), the value of a code without a variant. Exists so that results can hold
  // the type; no operation produces it.
  QorError() = default;
  // A variant without payload; ModelDownload and Unknown take their factories.
  explicit QorError(Kind kind);

  // The variant of a non-zero result code. Code 1 (null pointer) is never answered to
  // the client library's calls, so it throws InternalFault.
  static QorError from(std::uint32_t code);
  static QorError from(QorErrorCode code) { return from(static_cast<std::uint32_t>(code)); }
  static QorError model_download(std::string message);
  static QorError unknown(std::uint32_t code);

  Kind kind() const { return kind_; }
  // The downloader's text of ModelDownload; empty for every other variant.
  const std::string& download_message() const { return message_; }
  // The result code the variant stands for (Unknown: its payload); none for ModelDownload.
  std::optional<std::uint32_t> code() const;

  friend bool operator==(const QorError&, const QorError&) = default;

 private:
  Kind kind_ = Kind::Unknown;
  std::uint32_t unknown_code_ = 0;
  std::string message_;
};

// The variant's name ("ModelTypeUnsupported"), for test output and diagnostics.
const char* kind_name(QorError::Kind kind);

template <class T>
using Result = qor_common::Result<T, QorError>;
using Status = qor_common::Result<void, QorError>;

// Success for 0, else QorError::from(code).
Status handle_error(std::uint32_t code);
inline Status handle_error(QorErrorCode code) {
  return handle_error(static_cast<std::uint32_t>(code));
}

// An internal defect: a core call that cannot fail reported a failure, a success came
// with a null handle, or the core answered a null pointer the client library never
// passes. Not a QorError: no caller can recover from it.
class InternalFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The fixed sentences of the faults.
inline constexpr const char* NULL_HANDLE_FAULT = "C library returned success but null pointer";
inline constexpr const char* NULL_COLLECTOR_FAULT =
    "C library returned success but null collector pointer";
inline constexpr const char* NULL_ANALYZER_FAULT =
    "C library returned success but null analyzer pointer";
inline constexpr const char* ASSERTION_FAULT = "assertion failed: handle_error(error_code).is_ok()";

// Throws InternalFault(`message`) unless `code` is 0.
void expect_success(QorErrorCode code, const char* message);
// For the queries whose fault names the function: the sentence
// "`<function>` failed. This is a bug, please open an issue on GitHub for further
// investigation." followed by the code received and the 0 expected.
void expect_query_success(QorErrorCode code, const char* function);

// The value of a query that cannot fail on a live handle: `query(args..., &value)`,
// with the fault of expect_query_success naming `function` otherwise.
template <class T, class Query, class... Args>
T query_value(Query query, const char* function, Args... args) {
  T value{};
  expect_query_success(query(args..., &value), function);
  return value;
}

// Throws InternalFault(`message`) when `handle` is null; returns it otherwise.
template <class H>
H* expect_handle(H* handle, const char* message) {
  if (handle == nullptr) throw InternalFault(message);
  return handle;
}

}  // namespace qor_sdk
