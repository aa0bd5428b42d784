#pragma once
// Steps that several owners share: creation with a metrics record, the initialised
// flag, and contexts that cannot fail to be made.

#include <string_view>

#include "qor-sdk/error.hpp"
#include "qor-sdk/model.hpp"
#include "qor-sdk/records.hpp"

namespace qor_sdk::detail {

// The client library's wrapper id; the first id set in the process wins, so a caller
// that set its own earlier keeps it.
inline constexpr std::uint32_t CLIENT_WRAPPER_ID = 2;

// Runs `create(&out, model, record)` with `config` turned into the C record for the call
// only (null without a config). A session id holding a NUL byte is refused with Internal
// before the core is called.
template <class H, class Create>
Result<H*> create_with_config(Create create, const Model& model, const OtelConfig* config) {
  qor_set_sdk_wrapper_id(CLIENT_WRAPPER_ID);
  QorOtelConfig record{};
  const QorOtelConfig* record_ptr = nullptr;
  if (config != nullptr) {
    const char* session_id = nullptr;
    if (config->session_id.has_value()) {
      if (config->session_id->find('\0') != std::string::npos) {
        return qor_common::unexpected(QorError(QorError::Kind::Internal));
      }
      session_id = config->session_id->c_str();
    }
    record = {static_cast<std::uint8_t>(config->enable ? 1 : 0), session_id,
              config->export_interval_ms};
    record_ptr = &record;
  }
  H* out = nullptr;
  const QorErrorCode code = create(&out, model.handle(), record_ptr);
  if (code != QorErrorCode::Success) return qor_common::unexpected(QorError::from(code));
  return expect_handle(out, NULL_HANDLE_FAULT);
}

inline qor_common::Unexpected<QorError> not_initialized() {
  return qor_common::unexpected(QorError(QorError::Kind::NotInitialized));
}

// The result of an initialise call; sets `initialized` on success only, so that a
// failure leaves the flag as it was.
inline Status record_initialize(QorErrorCode code, bool& initialized) {
  QOR_TRY(handle_error(code));
  initialized = true;
  return {};
}

// A context handle from `create(&out, owner)`, which cannot fail on a live owner.
template <class Ptr, class Owner, class Create>
Ptr make_context(Create create, const Owner* owner) {
  typename Ptr::pointer out = nullptr;
  expect_success(create(&out, owner), ASSERTION_FAULT);
  return Ptr(expect_handle(out, NULL_HANDLE_FAULT));
}

}  // namespace qor_sdk::detail
