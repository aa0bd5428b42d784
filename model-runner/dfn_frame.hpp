#pragma once
// One DeepFilterNet call of the enhancement runners: shift the frame into the window,
// run the network over the window, write the enhanced bins back.

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>

#include "model-runner/model_storage.hpp"
#include "morvex/custom_layers/dfn/deep_filter_net.hpp"
#include "qor-common/result.hpp"
#include "qormodel/model.hpp"

namespace model_runner {

// Runs the network over the storage's window (2 x bins x frames values) with an optional
// speaker embedding (a view, or absent) and, when `frame` is given, writes the output's
// first `count` bins into it. Returns the VAD head's first probability when there is one.
// audio path: allocates nothing, takes no lock
std::optional<float> run_dfn_window(dfn::DeepFilterNet& network, ModelStorage& storage,
                                    std::uint64_t bins, std::uint64_t frames,
                                    morvex::TensorMut speaker_embedding, std::complex<float>* frame,
                                    std::uint64_t count);

// The network of a Dfn record, refused unless it was built for frames of `bins` bins.
qor_common::Result<std::unique_ptr<dfn::DeepFilterNet>> build_dfn(
    const qormodel::ModelNetwork::Dfn& record, std::uint64_t bins, const char* runner);

// The storage of a DeepFilterNet runner over `record`: the plan is first checked with a
// probe network in scratch memory (also with a speaker embedding when `with_speaker` and
// the network is conditioned), then the runner's own network runs the same calls on the
// zeroed window, so that every later call repeats a sequence of allocations that has
// already succeeded, and is reset.
qor_common::Result<ModelStorage> dfn_storage(const qormodel::Model& model,
                                             const qormodel::ModelNetwork::Dfn& record,
                                             std::uint64_t bins, bool with_speaker,
                                             const char* runner);

}  // namespace model_runner
