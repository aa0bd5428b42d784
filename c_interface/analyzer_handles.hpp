#pragma once
// The records behind QorCollectorHandle and QorAnalyzerHandle, and the one place that
// turns a built runtime model into both handles.

#include "c_interface/qor_sdk.h"
#include "qor-processor/analyzer.hpp"
#include "qor-processor/collector.hpp"
#include "qor-processor/model_storage.hpp"
#include "qor-processor/runtime_model.hpp"

struct QorCollectorHandle {
  qor::Collector collector;
};

struct QorAnalyzerHandle {
  qor::Analyzer analyzer;
};

namespace c_interface {

// Both handles over `runtime` (built from the model in `storage`), written through the
// out pointers only on success; a refusal releases everything built so far.
QorErrorCode make_analyzer_pair(QorCollectorHandle** collector_out,
                                QorAnalyzerHandle** analyzer_out,
                                qor::SharedModelStorage storage, qor::RuntimeModel runtime);

}  // namespace c_interface
