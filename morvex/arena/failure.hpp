#pragma once
// The tensor engine's shared failure stops. Every read or write position that the
// engine cannot prove in range goes through one of these, so that the messages are the
// same everywhere and the checks stay in release builds.

#include <cstdint>

namespace morvex {

// "index out of range: the index is <index> but the length is <length>"
[[noreturn]] void fail_index_out_of_range(std::uint64_t index, std::uint64_t length,
                                          const char* file, int line) noexcept;

// "slice range <start>..<end> out of range for a tensor of <length> values"
[[noreturn]] void fail_slice_range(std::uint64_t start, std::uint64_t end, std::uint64_t length,
                                   const char* file, int line) noexcept;

}  // namespace morvex

// Ends the process unless index < length.
#define MORVEX_CHECK_INDEX(index, length)                                                   \
  do {                                                                                      \
    const std::uint64_t morvex_index_ = (index);                                            \
    const std::uint64_t morvex_length_ = (length);                                          \
    if (morvex_index_ >= morvex_length_) [[unlikely]]                                       \
      ::morvex::fail_index_out_of_range(morvex_index_, morvex_length_, __FILE__, __LINE__); \
  } while (0)
