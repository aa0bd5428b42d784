#pragma once
// A broken invariant of the asynchronous layer that ends only the current call (the pool
// could not be built, a job ended without a result). An InternalFault, so that the
// binding surfaces it as its panic error like every other fault of the client library.

#include <string>

#include "qor-sdk/error.hpp"

namespace qor_sdk {

class AsyncFatalError : public InternalFault {
 public:
  explicit AsyncFatalError(const std::string& message) : InternalFault(message) {}
};

}  // namespace qor_sdk
