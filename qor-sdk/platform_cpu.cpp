/*
 * Asks sysconf for the online processor count and turns its negative failure answer into nullopt.
 */
#include "qor-sdk/platform_cpu.hpp"

#include <unistd.h>

namespace qor_sdk::platform {

std::optional<std::uint64_t> online_processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

}  // namespace qor_sdk::platform
