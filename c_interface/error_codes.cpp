/*
 * Turns the processor core's errors and the model reader's errors into result codes, the former by
 * table lookup and the latter by testing the error's kind.
 */
#include "c_interface/error_codes.hpp"

#include <array>
#include <cstddef>

namespace c_interface {

namespace {

// Order matters: each entry's position must equal the numeric value of the error it answers for.
constexpr std::array<QorErrorCode, 6> PROCESSOR_ERROR_CODES = {
    QorErrorCode::ParameterOutOfRange,
    QorErrorCode::NotInitialized,
    QorErrorCode::AudioConfigUnsupported,
    QorErrorCode::AudioConfigMismatch,
    QorErrorCode::Internal,
    QorErrorCode::ModelTypeUnsupported,
};

}  // namespace

QorErrorCode to_error_code(qor::ProcessorError error) noexcept {
  // A value of 200 exceeds the six entries and becomes Internal.
  const auto index = static_cast<std::size_t>(error);
  return index < PROCESSOR_ERROR_CODES.size() ? PROCESSOR_ERROR_CODES[index]
                                              : QorErrorCode::Internal;
}

QorErrorCode to_error_code(const qormodel::Error& error) noexcept {
  if (error.is<qormodel::Error::UnsupportedVersion>()) return QorErrorCode::ModelVersionUnsupported;
  if (error.is<qormodel::Error::MisalignedBuffer>()) return QorErrorCode::ModelDataUnaligned;
  if (error.is<qormodel::Error::Io>()) return QorErrorCode::FileSystem;
  return QorErrorCode::ModelInvalid;
}

}  // namespace c_interface
