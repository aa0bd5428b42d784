#pragma once
// The thin platform layer for processor queries. POSIX lives in platform_cpu.cpp only.

#include <cstdint>
#include <optional>

namespace qor_sdk::platform {

// The number of online processors as the system reports it; empty when the query fails.
std::optional<std::uint64_t> online_processor_count();

}  // namespace qor_sdk::platform
