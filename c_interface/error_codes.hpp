#pragma once
// The two conversions into result codes: the core's ProcessorError (one table indexed by
// the member's position) and the model reader's error (model functions only).

#include "c_interface/qor_sdk.h"
#include "qor-common/result.hpp"
#include "qor-processor/processor_error.hpp"
#include "qormodel/model.hpp"

namespace c_interface {

// ParameterOutOfRange 2, NotInitialized 3, AudioConfigUnsupported 4, AudioConfigMismatch
// 5, Internal 7, ModelTypeUnsupported 105; members beyond the table (VoiceprintMissing)
// become 7.
QorErrorCode to_error_code(qor::ProcessorError error) noexcept;

// Success, or the error converted as above.
template <class T>
QorErrorCode code_of(const qor_common::Result<T, qor::ProcessorError>& result) noexcept {
  return result.ok() ? QorErrorCode::Success : to_error_code(result.error());
}

// UnsupportedVersion 101, MisalignedBuffer 104, Io 103, every other kind 100.
QorErrorCode to_error_code(const qormodel::Error& error) noexcept;

}  // namespace c_interface
