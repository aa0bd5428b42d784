#include "model-runner/memory_probe.hpp"

namespace model_runner {

RegionUse region_high_water(morvex::ArenaContext& context) {
  return RegionUse{context.bump.high_water(), context.stack.high_water(),
                   context.heap.high_water()};
}

qor_common::Result<void> check_region_use(const MemoryPlan& plan, const RegionUse& use) {
  if (use.bump > plan[0]) {
    return qor_common::fail(
        "memory plan too small: the network needs {} bytes of recurrent state, the plan gives {}",
        use.bump, plan[0]);
  }
  if (use.stack > plan[1]) {
    return qor_common::fail(
        "memory plan too small: the network needs {} bytes of stack arena, the plan gives {}",
        use.stack, plan[1]);
  }
  if (use.heap > plan[2]) {
    return qor_common::fail(
        "memory plan too small: the network needs {} bytes of heap arena, the plan gives {}",
        use.heap, plan[2]);
  }
  return {};
}

}  // namespace model_runner
