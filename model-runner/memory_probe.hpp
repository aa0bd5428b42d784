#pragma once
// Finding a memory plan too small for its network while the runner is built, not on
// the audio thread.
//
// The arenas end the process when a region runs out, so the plan cannot simply be tried.
// Instead the network is run in a scratch storage whose regions are the plan's plus a
// margin, and the regions' high-water marks are compared with the plan. Every call of a
// runner starts from empty stack and heap arenas and allocates the same sizes in the same
// order (only the first call takes recurrent state from the bump region), so two probe
// calls show what every later call needs. A network that needs more than the plan plus
// the margin runs out of the scratch storage, which inside the probe is an error too.

#include <cstdint>
#include <memory>
#include <utility>

#include "model-runner/model_storage.hpp"
#include "qor-common/result.hpp"

namespace model_runner {

// Added to each region of the scratch storage. Its pages are only touched as far as the
// network uses them.
inline constexpr std::uint64_t PROBE_MARGIN_BYTES = std::uint64_t{16} << 20;

// What one probe measured, in bytes.
struct RegionUse {
  std::uint64_t bump = 0;
  std::uint64_t stack = 0;
  std::uint64_t heap = 0;
};

RegionUse region_high_water(morvex::ArenaContext& context);

// Error unless every region of `use` fits the plan.
qor_common::Result<void> check_region_use(const MemoryPlan& memory_plan, const RegionUse& use);

// Runs `run()` with a region that runs out answered as "memory plan too small" instead of
// ending the process. For build-time runs only.
template <class Run>
qor_common::Result<void> run_within_plan(Run&& run) {
  try {
    morvex::ArenaExhaustionProbe probe;
    run();
  } catch (const morvex::ArenaExhausted& e) {
    return qor_common::fail("memory plan too small: {}", e.message);
  }
  return {};
}

// The warm-up call in a runner's own storage, after the probe: at the plan's exact capacity
// the blocks may fall differently than in the probe's larger regions, so it runs under the
// same guard.
template <class Forward>
qor_common::Result<void> warm_up(ModelStorage& storage, Forward&& forward) {
  return run_within_plan([&] { forward(storage); });
}

// Runs `forward(storage)` twice on a zeroed window of `window_floats` values in a scratch
// storage holding `probe_network` (a network built only for the probe: its recurrent
// state ends up in the scratch storage), then checks the high-water marks against the
// plan. `forward` runs the network once and releases everything it produced.
template <class Forward>
qor_common::Result<void> check_memory_plan(const MemoryPlan& memory_plan,
                                           std::uint64_t window_floats, RunnerNetwork probe_network,
                                           Forward&& forward) {
  QOR_TRY(region_buffer_size(memory_plan));
  for (std::uint64_t size : {memory_plan.bump, memory_plan.stack, memory_plan.heap}) {
    if (size > UINT64_MAX - PROBE_MARGIN_BYTES) {
      return qor_common::fail("memory plan region of {} bytes is too large", size);
    }
  }
  const MemoryPlan scratch{memory_plan.bump + PROBE_MARGIN_BYTES,
                           memory_plan.stack + PROBE_MARGIN_BYTES,
                           memory_plan.heap + PROBE_MARGIN_BYTES};
  auto storage = ModelStorage::for_arch(scratch, window_floats, std::move(probe_network));
  if (!storage.ok()) return qor_common::unexpected(storage.error());
  QOR_TRY(run_within_plan([&] {
    forward(storage.value());
    forward(storage.value());
  }));
  return check_region_use(memory_plan, region_high_water(storage.value().arena_context()));
}

// The storage of a runner whose network `build()` makes (a
// Result<std::unique_ptr<Net>>): the plan is first checked with `probe_net` (built the
// same way) in scratch memory, then the runner's own network runs `exercise(storage, net)` once on
// the zeroed window, so that every later call repeats a sequence of allocations that has already
// succeeded, and is reset (`net.reset()`, window zeroed). `exercise` runs the calls a runner makes
// and releases everything they produce.
template <class Net, class Build, class Exercise>
qor_common::Result<ModelStorage> probed_storage(const MemoryPlan& memory_plan,
                                                std::uint64_t window_floats, RunnerNetwork::Tag tag,
                                                std::unique_ptr<Net> probe_net, Build&& build,
                                                Exercise&& exercise) {
  auto run = [&](ModelStorage& s) {
    Net* net = s.network().get<Net>(tag);
    QOR_CHECK(net != nullptr, "a runner storage without its network");
    exercise(s, *net);
  };
  QOR_TRY(check_memory_plan(memory_plan, window_floats,
                            RunnerNetwork::own(tag, std::move(probe_net)), run));
  auto net = build();
  if (!net.ok()) return qor_common::unexpected(net.error());
  Net* raw = net.value().get();
  auto storage = ModelStorage::for_arch(memory_plan, window_floats,
                                        RunnerNetwork::own(tag, std::move(net.value())));
  if (!storage.ok()) return qor_common::unexpected(storage.error());
  QOR_TRY(warm_up(storage.value(), run));
  raw->reset();
  storage.value().zero_window();
  return std::move(storage.value());
}

}  // namespace model_runner
