/*
 * Runs a DeepFilterNet over the window kept in a runner's storage, and prepares that storage.
 * dfn_storage builds a probe network, reads the window length from it and hands it on together
 * with a builder for the runner's own network and the calls both must get through. Those calls go
 * through run_dfn_window, the function that also serves real frames, so the memory they try out is
 * the memory later calls need.
 */
#include "model-runner/dfn_frame.hpp"

#include "model-runner/memory_probe.hpp"
#include "model-runner/rolling_window.hpp"
#include "model-runner/runner_support.hpp"

namespace model_runner {

using morvex::TensorMut;

std::optional<float> run_dfn_window(dfn::DeepFilterNet& network, ModelStorage& storage,
                                    std::uint64_t bins, std::uint64_t frames,
                                    TensorMut speaker_embedding, std::complex<float>* frame,
                                    std::uint64_t count) {
  dfn::DeepFilterNetOutput out =
      network.forward(storage.arena_context(), window_view(storage.window(), bins, frames),
                      std::move(speaker_embedding));
  // A null frame marks a trial run, where only the memory use matters and the spectrum is dropped.
  if (frame != nullptr) write_back(out.spectrum, frame, count);
  if (!out.vad.has_value()) return std::nullopt;
  // A head that is present but empty would make the read of its first value go out of bounds.
  QOR_CHECK(out.vad.numel() >= 1 && out.vad.len() >= 1, "an empty VAD output");
  return out.vad.data()[0];
}

qor_common::Result<std::unique_ptr<dfn::DeepFilterNet>> build_dfn(
    const qormodel::ModelNetwork::Dfn& record, std::uint64_t bins, const char* runner) {
  auto net = dfn::DeepFilterNet::create(record.config, record.params);
  if (!net.ok()) return qor_common::unexpected(net.error());
  // The window is laid out by the caller's `bins`, so a network built for another number would
  // read values of the wrong bins.
  if (net.value().bins() != bins) {
    return qor_common::fail("{}: the frames have {} bins, the network was built for {}", runner,
                            bins, net.value().bins());
  }
  return std::make_unique<dfn::DeepFilterNet>(std::move(net.value()));
}

qor_common::Result<ModelStorage> dfn_storage(const qormodel::Model& model,
                                             const qormodel::ModelNetwork::Dfn& record,
                                             std::uint64_t bins, bool with_speaker,
                                             const char* runner) {
  auto probe_net = build_dfn(record, bins, runner);
  if (!probe_net.ok()) return qor_common::unexpected(probe_net.error());
  // Read here because the probe network is moved away in the last statement.
  const std::uint64_t frames = probe_net.value()->window_frames();
  auto floats = complex_window_floats(bins, frames, runner);
  if (!floats.ok()) return qor_common::unexpected(floats.error());

  TensorMut speaker;
  // Stays absent for a network without FiLM, which leaves out the second call below.
  if (with_speaker && probe_net.value()->has_film()) {
    speaker = TensorMut::boxed({1, probe_net.value()->embedding_size()});
  }
  // One call without and, for a conditioned network, one with a speaker embedding (FiLM
  // takes memory of its own).
  auto exercise = [&](ModelStorage& s, dfn::DeepFilterNet& net) {
    (void)run_dfn_window(net, s, bins, frames, TensorMut(), nullptr, 0);
    // The embedding is passed as a view because these calls are repeated for the second network
    // and need the tensor again.
    if (speaker.has_value()) {
      (void)run_dfn_window(net, s, bins, frames, speaker.view_mut(), nullptr, 0);
    }
  };
  return probed_storage<dfn::DeepFilterNet>(
      model.memory_plan(), floats.value(), RunnerNetwork::Dfn, std::move(probe_net.value()),
      [&] { return build_dfn(record, bins, runner); }, exercise);
}

}  // namespace model_runner
