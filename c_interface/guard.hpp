#pragma once
// The boundary of every qor_ function: no exception crosses it. Model data and caller
// input are answered with codes long before; an exception that still gets here is a
// broken invariant and goes to the one fatal function with the function's name.

#include <exception>

#include "qor-common/fatal.hpp"

namespace c_interface {

template <class Body>
auto guarded(const char* function, Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    QOR_FATAL("{}: exception escaped: {}", function, e.what());
  } catch (...) {
    QOR_FATAL("{}: exception escaped", function);
  }
}

}  // namespace c_interface
