#pragma once
// UTF-8 checks for text that comes from the network (the manifest body, JSON strings).

#include <cstddef>
#include <string>
#include <string_view>

namespace qor_model_downloader {

// The length of the well-formed UTF-8 sequence that starts at text[at] (1 to 4), or 0
// when none starts there. `invalid_length` then receives the length of the maximal
// ill-formed prefix (at least 1), which the lossy conversion replaces as one unit.
std::size_t utf8_sequence_at(std::string_view text, std::size_t at, std::size_t* invalid_length);

bool is_valid_utf8(std::string_view text);

// `text` with every maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace qor_model_downloader
