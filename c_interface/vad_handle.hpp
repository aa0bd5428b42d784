#pragma once
// The records behind QorVadHandle and QorVadContextHandle. The detector's processor keeps
// its own reference to the model's storage, so the model handle may go first; a context
// handle keeps both shared blocks, so it may outlive its detector.

#include "c_interface/qor_sdk.h"
#include "qor-processor/vad_context.hpp"
#include "qor-processor/vad_detector.hpp"

struct QorVadHandle {
  qor::VadDetector detector;
};

struct QorVadContextHandle {
  qor::VadContext context;
};
