#pragma once
// Owning holders of the core's handles: one deleter per destroy function, so a handle
// is released exactly once, by whoever holds it last; moved-from holders release nothing.

#include <memory>

#include "c_interface/qor_sdk.h"

namespace qor_sdk {

template <auto Destroy>
struct HandleDeleter {
  template <class H>
  void operator()(H* handle) const noexcept {
    Destroy(handle);
  }
};

template <class H, auto Destroy>
using HandlePtr = std::unique_ptr<H, HandleDeleter<Destroy>>;

using ModelPtr = HandlePtr<QorModelHandle, &qor_model_destroy>;
using ProcessorPtr = HandlePtr<QorProcessorHandle, &qor_processor_destroy>;
using VadPtr = HandlePtr<QorVadHandle, &qor_vad_destroy>;
using ProcessorContextPtr = HandlePtr<QorProcessorContextHandle, &qor_processor_context_destroy>;
using VadContextPtr = HandlePtr<QorVadContextHandle, &qor_vad_context_destroy>;
using CollectorPtr = HandlePtr<QorCollectorHandle, &qor_collector_destroy>;
using AnalyzerPtr = HandlePtr<QorAnalyzerHandle, &qor_analyzer_destroy>;

// A sample pointer for the core that is never null: an empty vector or span may have a
// null data pointer, which the core would answer with code 1 instead of its length
// rules. `spare` provides the address for that case.
template <class T>
T* samples_or(T* data, T* spare) {
  return data != nullptr ? data : spare;
}

}  // namespace qor_sdk
