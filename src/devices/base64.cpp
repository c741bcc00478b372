/*
 * Decodes base64 in one pass, writing each byte as soon as its eight bits are known and carrying
 * the leftover bits to the next character. A lookup table built at compile time gives each
 * character's value or marks it as one to skip.
 */
#include "devices/base64.hpp"

#include <array>

namespace velarix::devices {

namespace {

constexpr std::uint8_t NOT_IN_ALPHABET = 0xFF;
constexpr char PAD = '=';

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = NOT_IN_ALPHABET;
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

constexpr auto TABLE = make_table();

}  // namespace

std::vector<std::uint8_t> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  // An upper bound on the output, so the vector does not grow while decoding: 7 characters reserve
  // 6 bytes and give at most 5.
  out.reserve(text.size() / 4 * 3 + 3);
  int quad_pos = 0;  // data characters seen of the current group of four
  int pads = 0;      // "=" seen since the group's last data character
  std::uint32_t left = 0;
  for (unsigned char c : text) {
    if (c == PAD) {
      // Padding can only close a group that holds at least two data characters.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    std::uint8_t v = TABLE[c];
    if (v == NOT_IN_ALPHABET) continue;
    // Padding counts only when no data character follows it within the group.
    pads = 0;
    // "TWFu" has values 19, 22, 5, 46: 19<<2 | 22>>4 = 77, 6<<4 | 5>>2 = 97, 1<<6 | 46 = 110,
    // which is "Man".
    switch (quad_pos) {
      case 0:
        left = v;
        quad_pos = 1;
        break;
      case 1:
        out.push_back(static_cast<std::uint8_t>((left << 2) | (v >> 4)));
        left = v & 0x0F;
        quad_pos = 2;
        break;
      case 2:
        out.push_back(static_cast<std::uint8_t>((left << 4) | (v >> 2)));
        left = v & 0x03;
        quad_pos = 3;
        break;
      default:
        out.push_back(static_cast<std::uint8_t>((left << 6) | v));
        quad_pos = 0;
        break;
    }
  }
  // A lone character carries six bits, too few for a byte.
  if (quad_pos == 1) throw Base64Error("base64 inválido: sobra un carácter");
  if (quad_pos != 0) throw Base64Error("base64 inválido: falta relleno");
  return out;
}

}  // namespace velarix::devices
