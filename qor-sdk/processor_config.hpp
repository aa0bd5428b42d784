#pragma once

#include <cstddef>
#include <cstdint>

namespace qor_sdk {

// What a processor or detector is initialised with.
struct ProcessorConfig {
  std::uint32_t sample_rate = 0;  // Hz
  std::size_t block_size = 0;     // samples per process call
  bool variable_block_size = false;  // blocks may also be shorter than block_size
};

}  // namespace qor_sdk
