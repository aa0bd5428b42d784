// The qor_vad_ functions and the detector context functions.

#include <span>

#include "c_interface/error_codes.hpp"
#include "c_interface/guard.hpp"
#include "c_interface/model_handle.hpp"
#include "c_interface/qor_sdk.h"
#include "c_interface/realtime_create.hpp"
#include "c_interface/vad_handle.hpp"

namespace {

using c_interface::code_of;
using c_interface::guarded;
using qormodel::ModelMetadata;

}  // namespace

extern "C" {

// Both pointers are checked first, then the model's kind, because create_processor_for expects its
// caller to have done that. A null config is accepted and passed on. The output is written only on
// success, so after any error the caller's pointer keeps its old value.
QorErrorCode qor_vad_create(QorVadHandle** out, const QorModelHandle* model,
                            const QorOtelConfig* config) noexcept {
  return guarded(__func__, [&] {
    if (out == nullptr || model == nullptr) return QorErrorCode::NullPointer;
    if (model->storage->model().metadata().kind() != ModelMetadata::Kind::Vad) {
      return QorErrorCode::ModelTypeUnsupported;
    }
    auto processor = c_interface::create_processor_for(*model, config);
    if (!processor.ok()) return c_interface::to_error_code(processor.error());
    *out = new QorVadHandle{qor::VadDetector(std::move(processor).value())};
    return QorErrorCode::Success;
  });
}

// Deleting null does nothing, so a null handle is accepted.
void qor_vad_destroy(QorVadHandle* vad) noexcept {
  guarded(__func__, [&] { delete vad; });
}

QorErrorCode qor_vad_initialize(QorVadHandle* vad, uint32_t sample_rate, size_t num_frames,
                                bool allow_variable_frames) noexcept {
  return guarded(__func__, [&] {
    if (vad == nullptr) return QorErrorCode::NullPointer;
    return code_of(vad->detector.initialize(sample_rate, num_frames, allow_variable_frames));
  });
}

// Calls the detector directly instead of through guarded; since the function is noexcept, an
// exception leaving process would end the program. The samples are viewed in place as const, so
// audio must hold at least num_frames floats for the length of the call.
QorErrorCode qor_vad_process(QorVadHandle* vad, const float* audio, size_t num_frames) noexcept {
  if (vad == nullptr || audio == nullptr) return QorErrorCode::NullPointer;
  return code_of(vad->detector.process(std::span<const float>(audio, num_frames)));
}

QorErrorCode qor_vad_terminate_session(QorVadHandle* vad) noexcept {
  if (vad == nullptr) return QorErrorCode::NullPointer;
  vad->detector.terminate_session();
  return QorErrorCode::Success;
}

// The context receives the detector's shared state and its processor's context, not a pointer to
// the QorVadHandle, which is what lets it be used after qor_vad_destroy.
QorErrorCode qor_vad_context_create(QorVadContextHandle** out, const QorVadHandle* vad) noexcept {
  return guarded(__func__, [&] {
    if (out == nullptr || vad == nullptr) return QorErrorCode::NullPointer;
    const auto& state = vad->detector.shared_state();
    // Without shared state a context would have nothing to read, so the call fails before anything
    // is allocated.
    if (state == nullptr) return QorErrorCode::Internal;
    *out = new QorVadContextHandle{qor::VadContext(state, vad->detector.processor().context())};
    return QorErrorCode::Success;
  });
}

void qor_vad_context_destroy(QorVadContextHandle* context) noexcept {
  delete context;
}

// As in the other getters, the output is written only after both pointers pass, so NullPointer
// leaves the caller's variable as it was.
QorErrorCode qor_vad_context_is_speech_detected(const QorVadContextHandle* context,
                                                bool* out) noexcept {
  if (context == nullptr || out == nullptr) return QorErrorCode::NullPointer;
  *out = context->context.speech_detected();
  return QorErrorCode::Success;
}

QorErrorCode qor_vad_context_get_raw_vad_probability(const QorVadContextHandle* context,
                                                     float* out) noexcept {
  if (context == nullptr || out == nullptr) return QorErrorCode::NullPointer;
  *out = context->context.raw_probability();
  return QorErrorCode::Success;
}

QorErrorCode qor_vad_context_get_prediction_delay(const QorVadContextHandle* context,
                                                  size_t* out) noexcept {
  if (context == nullptr || out == nullptr) return QorErrorCode::NullPointer;
  *out = context->context.prediction_delay();
  return QorErrorCode::Success;
}

// The parameter number is not checked here and has no error code of its own: a number beyond the
// table, such as 7, still answers Success and reads the minimum speech duration.
QorErrorCode qor_vad_context_get_parameter(const QorVadContextHandle* context, uint32_t parameter,
                                           float* out) noexcept {
  if (context == nullptr || out == nullptr) return QorErrorCode::NullPointer;
  *out = context->context.parameter(parameter);
  return QorErrorCode::Success;
}

QorErrorCode qor_vad_context_set_parameter(QorVadContextHandle* context, uint32_t parameter,
                                           float value) noexcept {
  if (context == nullptr) return QorErrorCode::NullPointer;
  // The context decides whether the value is in range; its false is the only source of
  // ParameterOutOfRange here.
  return context->context.set_parameter(parameter, value) ? QorErrorCode::Success
                                                          : QorErrorCode::ParameterOutOfRange;
}

QorErrorCode qor_vad_context_reset(QorVadContextHandle* context) noexcept {
  if (context == nullptr) return QorErrorCode::NullPointer;
  context->context.reset();
  return QorErrorCode::Success;
}

}  // extern "C"
