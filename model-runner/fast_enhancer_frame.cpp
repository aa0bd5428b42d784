/*
 * Connects a FastEnhancer network to the memory of an enhancement runner. Building the storage
 * first makes a network just to learn its window length and to probe the memory plan, then a
 * second one that the runner keeps. Probe, warm-up and live calls share one function for the
 * forward pass, so the allocations measured while building are those made later.
 */
#include "model-runner/fast_enhancer_frame.hpp"

#include "model-runner/memory_probe.hpp"
#include "model-runner/rolling_window.hpp"
#include "model-runner/runner_support.hpp"

namespace model_runner {

using fast_enhancer::FastEnhancer;

void run_fast_enhancer_window(FastEnhancer& network, ModelStorage& storage, std::uint64_t bins,
                              std::uint64_t frames, std::complex<float>* frame,
                              std::uint64_t count) {
  morvex::TensorMut y =
      network.forward(storage.arena_context(), window_view(storage.window(), bins, frames));
  // Null during probe and warm-up runs, where only the network's memory use matters. The output
  // `y` is released on return, as the probe requires before it calls again.
  if (frame != nullptr) write_back(y, frame, count);
}

qor_common::Result<std::unique_ptr<FastEnhancer>> build_fast_enhancer(
    const qormodel::ModelNetwork::FastEnhancer& record, std::uint64_t bins, const char* runner) {
  auto net = FastEnhancer::create(record.config, record.params);
  if (!net.ok()) return qor_common::unexpected(net.error());
  // The bin count is known only once the network is built, so this check follows create.
  if (net.value().bins() != bins) {
    return qor_common::fail("{}: the frames have {} bins, the network was built for {}", runner,
                            bins, net.value().bins());
  }
  return std::make_unique<FastEnhancer>(std::move(net.value()));
}

qor_common::Result<ModelStorage> fast_enhancer_storage(
    const qormodel::Model& model, const qormodel::ModelNetwork::FastEnhancer& record,
    std::uint64_t bins, const char* runner) {
  auto probe_net = build_fast_enhancer(record, bins, runner);
  if (!probe_net.ok()) return qor_common::unexpected(probe_net.error());
  const std::uint64_t frames = probe_net.value()->window_frames();
  auto floats = complex_window_floats(bins, frames, runner);
  if (!floats.ok()) return qor_common::unexpected(floats.error());
  // The probe network is given away here, which is why `frames` was read from it earlier. The
  // lambdas capture locals by reference, which holds because probed_storage runs them before it
  // returns.
  return probed_storage<FastEnhancer>(
      model.memory_plan(), floats.value(), RunnerNetwork::FastEnhancer,
      std::move(probe_net.value()), [&] { return build_fast_enhancer(record, bins, runner); },
      [&](ModelStorage& s, FastEnhancer& net) {
        run_fast_enhancer_window(net, s, bins, frames, nullptr, 0);
      });
}

}  // namespace model_runner
