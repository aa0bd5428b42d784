// The process-wide qor_ functions.

#include "c_interface/guard.hpp"
#include "c_interface/qor_sdk.h"
#include "qor-common/sdk_wrapper.hpp"
#include "qor-sdk-telemetry/telemetry_session.hpp"
#include "qormodel/model.hpp"

extern "C" {

// Hands out a library constant, so the caller must not free it.
const char* qor_get_sdk_version(void) noexcept {
  return qor_sdk_telemetry::kSdkVersion;
}

uint32_t qor_get_compatible_model_version(void) noexcept {
  return qormodel::kFormatVersion;
}

// The id goes to an object reached through qor_common, not to a handle, so no model or detector is
// needed.
void qor_set_sdk_wrapper_id(uint32_t id) noexcept {
  qor_common::sdk_wrapper_id().set(id);
}

}  // extern "C"
