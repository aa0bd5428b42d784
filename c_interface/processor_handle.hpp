#pragma once
// The records behind QorProcessorHandle and QorProcessorContextHandle. The processor
// keeps its own reference to the model's storage, so the model handle may go first; a
// context handle keeps the shared control block, so it may outlive its processor.

#include "c_interface/qor_sdk.h"
#include "qor-processor/processor_context.hpp"
#include "qor-processor/realtime_processor.hpp"

struct QorProcessorHandle {
  qor::RealtimeProcessor processor;
};

struct QorProcessorContextHandle {
  qor::SharedProcessorContext context;
};
