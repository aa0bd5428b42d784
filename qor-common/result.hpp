#pragma once
// Result<T, E>: the value a fallible constructor or operation returns. Used where
// outside input (a model file, the environment) can make the work impossible.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "qor-common/fatal.hpp"

namespace qor_common {

// The default error: a message that says what was read and what was expected.
struct Error {
  std::string message;
};

template <class E>
struct Unexpected {
  E error;
};

// Wraps an error so that it converts into any Result<T, E>.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return {std::forward<E>(error)};
}

// Builds an Error from a "{}" format.
template <class... Args>
Unexpected<Error> fail(std::string_view fmt, const Args&... args) {
  return {Error{format(fmt, args...)}};
}

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Result(Unexpected<G> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    QOR_CHECK(ok(), "value() of a failed Result");
    return std::get<0>(v_);
  }
  const T& value() const& {
    QOR_CHECK(ok(), "value() of a failed Result");
    return std::get<0>(v_);
  }
  T&& value() && {
    QOR_CHECK(ok(), "value() of a failed Result");
    return std::get<0>(std::move(v_));
  }
  const E& error() const {
    QOR_CHECK(!ok(), "error() of a successful Result");
    return std::get<1>(v_);
  }
  T* operator->() { return &value(); }
  T& operator*() & { return value(); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class G>
  Result(Unexpected<G> e) : error_(E(std::move(e.error))), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const {
    QOR_CHECK(!ok_, "error() of a successful Result");
    return error_;
  }

 private:
  E error_{};
  bool ok_ = true;
};

}  // namespace qor_common

// Evaluates a Result<void, E> or Result<T, E> expression and returns its error from the
// enclosing function when it failed.
#define QOR_TRY(expr)                                            \
  do {                                                           \
    auto&& qor_try_result_ = (expr);                             \
    if (!qor_try_result_.ok())                                   \
      return ::qor_common::unexpected(qor_try_result_.error());  \
  } while (0)
