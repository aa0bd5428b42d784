#pragma once
// The one way the core stops on a broken invariant: a state that correct callers
// cannot reach. Inputs that callers or model files can supply never come here;
// they are answered with an error value (result.hpp).

#include <string_view>

#include "qor-common/format.hpp"

namespace qor_common {

// Writes "fatal: <message> (<file>:<line>)" to standard error and aborts.
[[noreturn]] void fatal(std::string_view message, const char* file, int line) noexcept;

}  // namespace qor_common

// Ends the process with a formatted message ("{}" placeholders).
#define QOR_FATAL(...) ::qor_common::fatal(::qor_common::format(__VA_ARGS__), __FILE__, __LINE__)

// Ends the process when `cond` is false, naming the condition. Stays in release builds.
#define QOR_CHECK(cond, ...)                                                                   \
  do {                                                                                         \
    if (!(cond)) [[unlikely]] {                                                                \
      ::qor_common::fatal(::qor_common::format("check failed: " #cond ": " __VA_ARGS__),       \
                          __FILE__, __LINE__);                                                 \
    }                                                                                          \
  } while (0)
