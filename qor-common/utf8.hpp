#pragma once
// UTF-8 well-formedness, for text that comes from outside (model files, the environment).

#include <cstdint>

namespace qor_common {

// Position of the first byte that does not belong to well-formed UTF-8 (no overlong
// forms, no surrogates, nothing above U+10FFFF), or len when all is well.
std::uint64_t first_invalid_utf8(const std::uint8_t* s, std::uint64_t len);

}  // namespace qor_common
