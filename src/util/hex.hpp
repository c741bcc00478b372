#pragma once
// A hexadecimal digit of either case read as its value: colour texts, percent escapes and
// JSON's \u escapes all read them this one way.

namespace velarix {

// The digit's value, or -1 for anything that is not a hexadecimal digit.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace velarix
