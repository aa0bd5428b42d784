#pragma once
// The one path from a model handle and a creator's metrics record to the real-time
// processor inside processor and detector handles.

#include "c_interface/model_handle.hpp"
#include "c_interface/qor_sdk.h"
#include "qor-processor/realtime_processor.hpp"

namespace c_interface {

// The processor for `model` (its kind already checked by the caller), with metrics from
// the environment overridden by `config` when it is not null. Allocates.
inline qor_common::Result<qor::RealtimeProcessor, qor::ProcessorError> create_processor_for(
    const QorModelHandle& model, const QorOtelConfig* config) {
  qor_sdk_telemetry::OtelRecord record;
  if (config != nullptr) record = {config->enable, config->session_id, config->export_interval_ms};
  return qor::create_realtime_processor(model.storage, config != nullptr ? &record : nullptr);
}

}  // namespace c_interface
