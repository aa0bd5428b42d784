/*
 * Routes numbered parameters to the context's atomic fields after one shared range check, so level
 * and bypass accept the same values.
 */
#include "qor-processor/processor_context.hpp"

namespace qor {

float ProcessorContext::parameter(std::uint32_t parameter) const noexcept {
  if (parameter == kEnhancementLevel) return enhancement_level();
  return bypass() ? 1.0f : 0.0f;
}

bool ProcessorContext::set_parameter(std::uint32_t parameter, float value) noexcept {
  if (!(value >= 0.0f && value <= 1.0f)) return false;  // also refuses not-a-number
  if (parameter == kEnhancementLevel) {
    enhancement_level_.store(value, std::memory_order_relaxed);
  } else {
    // Any positive value switches bypass on: 0.25 is stored as true and reads back as 1.0.
    bypass_.store(value > 0.0f, std::memory_order_relaxed);
  }
  return true;
}

}  // namespace qor
