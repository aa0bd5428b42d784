#pragma once
// Small "{}" formatter for error and failure messages (g++ 12 has no <format>).
// Allocates: never call it on the audio path except on the way to a fatal stop.

#include <sstream>
#include <string>
#include <string_view>

namespace qor_common {

namespace detail {
inline void format_rest(std::ostringstream& out, std::string_view fmt) { out << fmt; }

template <class First, class... Rest>
void format_rest(std::ostringstream& out, std::string_view fmt, const First& first,
                 const Rest&... rest) {
  const auto pos = fmt.find("{}");
  if (pos == std::string_view::npos) {
    out << fmt;
    return;
  }
  out << fmt.substr(0, pos) << first;
  format_rest(out, fmt.substr(pos + 2), rest...);
}
}  // namespace detail

// Replaces each "{}" in order with the next argument, written with operator<<.
template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  std::ostringstream out;
  detail::format_rest(out, fmt, args...);
  return out.str();
}

}  // namespace qor_common
