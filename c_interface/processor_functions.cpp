// The qor_processor_ functions and the processor context functions.

#include <new>

#include "c_interface/error_codes.hpp"
#include "c_interface/guard.hpp"
#include "c_interface/model_handle.hpp"
#include "c_interface/processor_handle.hpp"
#include "c_interface/qor_sdk.h"
#include "c_interface/realtime_create.hpp"

namespace {

using c_interface::code_of;
using c_interface::guarded;
using qormodel::ModelMetadata;

}  // namespace

extern "C" {

// Adapts C calls on opaque handles to the C++ processor and its shared context, and turns outcomes
// into QorErrorCode values. Creation checks the model's kind, builds a processor and moves it into
// a heap handle. A context handle is made from that processor and holds its shared context,
// through which the delay, parameter and reset calls work without the processor handle. Creating,
// initialising and deleting a processor and creating a context run inside guarded; processing,
// ending the session and the other context calls go direct. Initialise has to succeed before
// process accepts audio.
QorErrorCode qor_processor_create(QorProcessorHandle** out, const QorModelHandle* model,
                                  const QorOtelConfig* config) noexcept {
  return guarded(__func__, [&] {
    if (out == nullptr || model == nullptr) return QorErrorCode::NullPointer;
    const ModelMetadata::Kind kind = model->storage->model().metadata().kind();
    // The kind is tested before anything is built, so a model of another kind gets this answer
    // whatever config holds.
    if (kind != ModelMetadata::Kind::Enhancement && kind != ModelMetadata::Kind::Bypass) {
      return QorErrorCode::ModelTypeUnsupported;
    }
    auto processor = c_interface::create_processor_for(*model, config);
    // Returning here leaves *out untouched. The handle is allocated only once a finished processor
    // can be moved into it, so a failed creation leaves no partly filled handle to release.
    if (!processor.ok()) return c_interface::to_error_code(processor.error());
    *out = new QorProcessorHandle{std::move(processor).value()};
    return QorErrorCode::Success;
  });
}

void qor_processor_destroy(QorProcessorHandle* processor) noexcept {
  // Deleting null does nothing in C++, so a null handle needs no test of its own here.
  guarded(__func__, [&] { delete processor; });
}

QorErrorCode qor_processor_initialize(QorProcessorHandle* processor, uint32_t sample_rate,
                                      size_t num_frames, bool allow_variable_frames) noexcept {
  return guarded(__func__, [&] {
    if (processor == nullptr) return QorErrorCode::NullPointer;
    return code_of(processor->processor.initialize(sample_rate, num_frames, allow_variable_frames));
  });
}

QorErrorCode qor_processor_process(QorProcessorHandle* processor, float* audio,
                                   size_t num_frames) noexcept {
  // A null audio pointer is refused even when num_frames is 0, because the test does not look at
  // the length.
  if (processor == nullptr || audio == nullptr) return QorErrorCode::NullPointer;
  return code_of(processor->processor.process({audio, num_frames}));
}

QorErrorCode qor_processor_terminate_session(QorProcessorHandle* processor) noexcept {
  if (processor == nullptr) return QorErrorCode::NullPointer;
  processor->processor.terminate_session();
  return QorErrorCode::Success;
}

QorErrorCode qor_processor_context_create(QorProcessorContextHandle** out,
                                          const QorProcessorHandle* processor) noexcept {
  return guarded(__func__, [&] {
    if (out == nullptr || processor == nullptr) return QorErrorCode::NullPointer;
    *out = new QorProcessorContextHandle{processor->processor.context()};
    return QorErrorCode::Success;
  });
}

void qor_processor_context_destroy(QorProcessorContextHandle* context) noexcept {
  delete context;
}

QorErrorCode qor_processor_context_get_audio_delay(const QorProcessorContextHandle* context,
                                                   size_t* out) noexcept {
  if (context == nullptr || out == nullptr) return QorErrorCode::NullPointer;
  *out = context->context->audio_delay();
  return QorErrorCode::Success;
}

QorErrorCode qor_processor_context_get_parameter(const QorProcessorContextHandle* context,
                                                 uint32_t parameter, float* out) noexcept {
  if (context == nullptr || out == nullptr) return QorErrorCode::NullPointer;
  *out = context->context->parameter(parameter);
  return QorErrorCode::Success;
}

QorErrorCode qor_processor_context_set_parameter(QorProcessorContextHandle* context,
                                                 uint32_t parameter, float value) noexcept {
  if (context == nullptr) return QorErrorCode::NullPointer;
  // A false result is the only refusal set_parameter can signal, so a level of 1.5 and a NaN both
  // become code 2.
  return context->context->set_parameter(parameter, value) ? QorErrorCode::Success
                                                           : QorErrorCode::ParameterOutOfRange;
}

QorErrorCode qor_processor_context_reset(QorProcessorContextHandle* context) noexcept {
  if (context == nullptr) return QorErrorCode::NullPointer;
  // Success means that the request was recorded, not that the processor's state has already been
  // cleared.
  context->context->request_reset();
  return QorErrorCode::Success;
}

}  // extern "C"
