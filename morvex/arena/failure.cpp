/*
 * Builds the messages of the two range failures and ends the process through qor_common::fatal,
 * passing on the caller's file and line so that the report points at the failed check, not here.
 */
#include "morvex/arena/failure.hpp"

#include "qor-common/fatal.hpp"

namespace morvex {

void fail_index_out_of_range(std::uint64_t index, std::uint64_t length, const char* file,
                             int line) noexcept {
  qor_common::fatal(
      qor_common::format("index out of range: the index is {} but the length is {}", index, length),
      file, line);
}

void fail_slice_range(std::uint64_t start, std::uint64_t end, std::uint64_t length,
                      const char* file, int line) noexcept {
  qor_common::fatal(qor_common::format("slice range {}..{} out of range for a tensor of {} values",
                                       start, end, length),
                    file, line);
}

}  // namespace morvex
