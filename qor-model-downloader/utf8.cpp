/*
 * Validates UTF-8 and repairs it, both by stepping through the text with utf8_sequence_at. That
 * function classifies the lead byte, then checks the continuation bytes, and its result tells the
 * callers how far to advance.
 */
#include "qor-model-downloader/utf8.hpp"

namespace qor_model_downloader {

// at must be less than text.size(), since the lead byte is read without a check.
std::size_t utf8_sequence_at(std::string_view text, std::size_t at, std::size_t* invalid_length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  // Continuation bytes needed, and the range allowed for the first of them (which rules
  // out overlong forms, surrogates and code points above U+10FFFF).
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;
  // Lead bytes that match no branch (80 to C1, F5 to FF) leave need at 0 and are refused alone.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead == 0xE0) {
    need = 2, low = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    need = 2;
  } else if (lead == 0xED) {
    need = 2, high = 0x9F;
  } else if (lead == 0xF0) {
    need = 3, low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    need = 3;
  } else if (lead == 0xF4) {
    need = 3, high = 0x8F;
  }
  std::size_t next = at + 1;
  bool ok = need > 0;
  // next stops on the first byte that does not fit. For E2 82 41, 82 is accepted and 41 is not, so
  // the ill-formed length is 2 and 41 is read anew as a letter.
  for (std::size_t k = 0; ok && k < need; ++k, ++next) {
    const unsigned char lo = k == 0 ? low : 0x80, hi = k == 0 ? high : 0xBF;
    ok = next < text.size() && byte(next) >= lo && byte(next) <= hi;
    if (!ok) break;
  }
  if (ok) return need + 1;
  if (invalid_length != nullptr) *invalid_length = next - at;
  return 0;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_at(text, i, nullptr);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence_at(text, i, &bad);
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // bad is at least 1 here, so the loop moves on.
      i += bad;
    }
  }
  return out;
}

}  // namespace qor_model_downloader
