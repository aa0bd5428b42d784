/*
 * Walks the bytes sequence by sequence: the lead byte sets the length and may narrow the second
 * byte's range. A failure returns the lead's position, even when a later byte is at fault.
 */
#include "qor-common/utf8.hpp"

namespace qor_common {

std::uint64_t first_invalid_utf8(const std::uint8_t* s, std::uint64_t len) {
  std::uint64_t i = 0;
  while (i < len) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    int n = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // With len 3, i 1 and n 2, 2 <= 2 reports a truncated sequence before s[3] is read.
    if (len - i <= static_cast<std::uint64_t>(n)) return i;
    if (s[i + 1] < lo || s[i + 1] > hi) return i;
    for (int k = 2; k <= n; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return i;
    }
    i += static_cast<std::uint64_t>(n) + 1;
  }
  return len;
}

}  // namespace qor_common
