/*
 * Builds a voice-activity runner from a model and drives it one spectrum frame at a time. Creation
 * checks the model's kind and sizes, tries the memory plan on a throwaway network, then builds the
 * network that stays, warms it up and clears what the warm-up left behind. From then on a call
 * shifts its frame into the window held by the storage and runs the network over that window.
 * Window and network state both carry over from call to call until a reset.
 */
#include "model-runner/vad_runner.hpp"

#include "model-runner/dfn_vad_network.hpp"
#include "model-runner/memory_probe.hpp"
#include "model-runner/rolling_window.hpp"
#include "model-runner/runner_support.hpp"

namespace model_runner {

namespace {

// The metadata and the network record each bring a bin count. A difference, say 481 against 17, is
// refused here, before a forward pass can read a window laid out for the other count.
qor_common::Result<std::unique_ptr<DfnVadNetwork>> build(
    const qormodel::ModelNetwork::DfnVad& record, std::uint64_t bins) {
  auto net = DfnVadNetwork::create(record);
  if (!net.ok()) return qor_common::unexpected(net.error());
  if (net.value().bins() != bins) {
    return qor_common::fail("VadRunner: the frames have {} bins, the network was built for {}",
                            bins, net.value().bins());
  }
  return std::make_unique<DfnVadNetwork>(std::move(net.value()));
}

void exercise(ModelStorage& storage) {
  auto* net = storage.network().get<DfnVadNetwork>(RunnerNetwork::DfnVad);
  QOR_CHECK(net != nullptr, "a detector storage without its network");
  (void)net->forward(storage.arena_context(), storage.window());
}

[[noreturn]] void unreachable() {
  QOR_FATAL(
      "internal error: entered unreachable code: VadRunner new was created with a DfnVad model");
}

}  // namespace

qor_common::Result<std::unique_ptr<VadRunner>> VadRunner::create(const qormodel::Model& model) {
  if (model.metadata().kind() != qormodel::ModelMetadata::Kind::Vad) {
    return qor_common::fail("VadRunner: metadata kind {} is not a voice-activity model",
                            static_cast<std::uint32_t>(model.metadata().kind()));
  }
  const auto* record = model.network().dfn_vad();
  if (record == nullptr) {
    return qor_common::fail("VadRunner: network variant {} is not a detector network",
                            static_cast<std::uint32_t>(model.network().kind()));
  }
  auto checked_bins = checked_metadata_bins(model.metadata(), "VadRunner");
  if (!checked_bins.ok()) return qor_common::unexpected(checked_bins.error());
  const std::uint64_t bins = checked_bins.value();
  const std::uint64_t frames = record->config.filter_order;
  auto floats = complex_window_floats(bins, frames, "VadRunner");
  if (!floats.ok()) return qor_common::unexpected(floats.error());
  const MemoryPlan plan = model.memory_plan();

  // This network is given away to the plan check, so the passes made there cannot touch the one
  // the runner keeps.
  auto probe_net = build(*record, bins);
  if (!probe_net.ok()) return qor_common::unexpected(probe_net.error());
  QOR_TRY(check_memory_plan(plan, floats.value(),
                            RunnerNetwork::own(RunnerNetwork::DfnVad, std::move(probe_net.value())),
                            exercise));

  auto net = build(*record, bins);
  if (!net.ok()) return qor_common::unexpected(net.error());
  // The storage takes ownership just below, but the reset after the warm-up still needs the
  // network.
  DfnVadNetwork* raw = net.value().get();
  auto storage = ModelStorage::for_arch(
      plan, floats.value(), RunnerNetwork::own(RunnerNetwork::DfnVad, std::move(net.value())));
  if (!storage.ok()) return qor_common::unexpected(storage.error());
  // Every later call repeats the allocations of this one.
  QOR_TRY(warm_up(storage.value(), exercise));
  // The warm-up was a real forward pass. Without clearing both the network and the window, the
  // first frame would be judged as if others had come before it.
  raw->reset();
  storage.value().zero_window();
  return std::unique_ptr<VadRunner>(new VadRunner(model, std::move(storage.value()), bins, frames));
}

float VadRunner::process(const model_interface::SpectrumValue* frame, std::uint64_t count) {
  shift_in_frame(storage_.window(), bins_, frames_, frame, count);
  auto* net = storage_.network().get<DfnVadNetwork>(RunnerNetwork::DfnVad);
  // create() put a detector network into the storage, so another variant here is a broken
  // invariant and stops the program.
  if (net == nullptr) unreachable();
  return net->forward(storage_.arena_context(), storage_.window());
}

void VadRunner::reset() {
  storage_.zero_window();
  auto* net = storage_.network().get<DfnVadNetwork>(RunnerNetwork::DfnVad);
  if (net == nullptr) unreachable();
  net->reset();
}

}  // namespace model_runner
