#pragma once
// A broken invariant of the asynchronous layer that ends only the current call (the pool
// could not be built, a job ended without a result). Thrown, so that the caller's
// binding can surface it as its panic error instead of stopping the process.

#include <stdexcept>
#include <string>

namespace qor_sdk {

class AsyncFatalError : public std::runtime_error {
 public:
  explicit AsyncFatalError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace qor_sdk
