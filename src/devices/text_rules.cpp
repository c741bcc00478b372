/*
 * Trims, splits, counts and folds UTF-8 text without failing on malformed input. The scanning
 * functions step through the text with one decoder, which always advances by at least one byte, so
 * their loops end. Trimmed text, lines and text without hashes are views into the caller's buffer,
 * which must outlive them.
 */
#include "devices/text_rules.hpp"

namespace velarix::devices {

namespace {

// Reads the character at `pos`; returns its length in bytes (1 for an invalid byte, whose
// `cp` is then U+FFFD).
std::size_t utf8_next(std::string_view text, std::size_t pos, char32_t& cp) {
  // Unchecked access: callers keep `pos` below the text's size, and the length test below covers
  // the continuation bytes.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t value = 0, min = 0;
  // `min` is the smallest code point that needs this length; C0 80 decodes to 0, below 0x80, and
  // is refused as overlong.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    cp = 0xFFFD;
    return 1;
  }
  // A cut-off character uses up one byte only, so decoding resumes at the very next byte.
  if (pos + len > text.size()) {
    cp = 0xFFFD;
    return 1;
  }
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    // Six bits per continuation byte: E2 80 A8 goes 0x2, 0x80, 0x2028.
    value = (value << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    cp = 0xFFFD;
    return 1;
  }
  cp = value;
  return len;
}

// Must keep covering every break in is_line_break: trimming relies on it to drop breaks at the
// ends.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool is_line_break(char32_t cp) {
  return cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || (cp >= 0x1C && cp <= 0x1E) || cp == 0x85 ||
         cp == 0x2028 || cp == 0x2029;
}

}  // namespace

std::string_view strip_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    std::size_t n = utf8_next(text, begin, cp);
    if (!is_unicode_space(cp)) break;
    begin += n;
  }
  // Walk forward to find where the trailing run of spaces starts: UTF-8 is read left to right.
  std::size_t end = begin, pos = begin;
  while (pos < text.size()) {
    char32_t cp;
    std::size_t n = utf8_next(text, pos, cp);
    pos += n;
    // Inner blanks are kept: in "a b " `end` moves to 1, then 3, and stays there.
    if (!is_unicode_space(cp)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0, pos = 0;
  while (pos < text.size()) {
    char32_t cp;
    std::size_t n = utf8_next(text, pos, cp);
    if (is_line_break(cp)) {
      lines.push_back(text.substr(start, pos - start));
      pos += n;
      // CR LF is one break; otherwise it would yield an extra empty line.
      if (cp == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
      start = pos;
    } else {
      pos += n;
    }
  }
  // A final break adds no empty line, but inner ones do: "a\n\nb\n" gives "a", "" and "b".
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    char32_t cp;
    // Each invalid byte counts as one character.
    pos += utf8_next(text, pos, cp);
  }
  return count;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Bytes of multi-byte characters are all 0x80 or above, so they pass unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view without_leading_hashes(std::string_view text) {
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  return text;
}

}  // namespace velarix::devices
