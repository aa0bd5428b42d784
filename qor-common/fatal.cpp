/*
 * Ends the process after writing one line to standard error.
 */
#include "qor-common/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace qor_common {

void fatal(std::string_view message, const char* file, int line) noexcept {
  // A string_view need not end in a null, so the precision bounds the read.
  std::fprintf(stderr, "fatal: %.*s (%s:%d)\n", static_cast<int>(message.size()), message.data(),
               file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace qor_common
