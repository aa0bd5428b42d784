#pragma once

#include <cstddef>

namespace c_interface {

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF, no sequence cut short.
bool is_valid_utf8(const unsigned char* bytes, std::size_t length) noexcept;

}  // namespace c_interface
