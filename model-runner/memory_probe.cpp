/*
 * Reads how far each arena region was filled during a probe run and compares the peaks with the
 * model's memory plan, so that a short plan becomes an error value.
 */
#include "model-runner/memory_probe.hpp"

namespace model_runner {

RegionUse region_high_water(morvex::ArenaContext& context) {
  return RegionUse{context.bump.high_water(), context.stack.high_water(),
                   context.heap.high_water()};
}

qor_common::Result<void> check_region_use(const MemoryPlan& plan, const RegionUse& use) {
  // A use equal to the plan fits. Regions are checked in turn, so only the first short one is
  // reported.
  if (use.bump > plan.bump) {
    return qor_common::fail(
        "memory plan too small: the network needs {} bytes of recurrent state, the plan gives {}",
        use.bump, plan.bump);
  }
  if (use.stack > plan.stack) {
    return qor_common::fail(
        "memory plan too small: the network needs {} bytes of stack arena, the plan gives {}",
        use.stack, plan.stack);
  }
  if (use.heap > plan.heap) {
    return qor_common::fail(
        "memory plan too small: the network needs {} bytes of heap arena, the plan gives {}",
        use.heap, plan.heap);
  }
  return {};
}

}  // namespace model_runner
