#pragma once
// Text rules the device commands share: white space and line breaks in the Unicode sense, on
// UTF-8 texts. Bytes that are not valid UTF-8 count as one character each, neither blank nor
// break, so a malformed text is carried along rather than rejected.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/hex.hpp"

namespace velarix::devices {

// Surrounding white space removed (ASCII blanks, the separators 0x1C-0x1F, U+0085, U+00A0,
// the Unicode spaces and line/paragraph separators).
std::string_view strip_space(std::string_view text);

// Lines split at LF, CR, CR LF, VT, FF, 0x1C-0x1E, U+0085, U+2028 and U+2029; no trailing
// empty line for a final break.
std::vector<std::string_view> split_lines(std::string_view text);

std::size_t utf8_length(std::string_view text);

std::string ascii_lower(std::string_view text);

// The colour texts' rules: any number of leading "#" dropped; a hexadecimal digit of either
// case read as its value, anything else as -1 (util/hex.hpp).
std::string_view without_leading_hashes(std::string_view text);
using velarix::hex_digit;

}  // namespace velarix::devices
