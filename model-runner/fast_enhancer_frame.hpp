#pragma once
// One FastEnhancer call of the enhancement runner: run the network over the window,
// write the enhanced bins back; and the runner's storage for a FastEnhancer record.

#include <complex>
#include <cstdint>
#include <memory>

#include "model-runner/model_storage.hpp"
#include "morvex/custom_layers/fast_enhancer/fast_enhancer.hpp"
#include "qor-common/result.hpp"
#include "qormodel/model.hpp"

namespace model_runner {

// Runs the network over the storage's window (2 x bins x frames values) and, when
// `frame` is given, writes the output's first `count` bins into it.
// audio path: allocates nothing, takes no lock
void run_fast_enhancer_window(fast_enhancer::FastEnhancer& network, ModelStorage& storage,
                              std::uint64_t bins, std::uint64_t frames, std::complex<float>* frame,
                              std::uint64_t count);

// The network of a FastEnhancer record, refused unless it was built for frames of `bins`
// bins.
qor_common::Result<std::unique_ptr<fast_enhancer::FastEnhancer>> build_fast_enhancer(
    const qormodel::ModelNetwork::FastEnhancer& record, std::uint64_t bins, const char* runner);

// The storage of a FastEnhancer runner over `record`, its plan checked with a probe run
// and its network warmed up and reset (probed_storage).
qor_common::Result<ModelStorage> fast_enhancer_storage(
    const qormodel::Model& model, const qormodel::ModelNetwork::FastEnhancer& record,
    std::uint64_t bins, const char* runner);

}  // namespace model_runner
