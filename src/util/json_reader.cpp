#include "util/json_reader.hpp"

#include <string>
#include <vector>

#include "util/hex.hpp"

namespace velarix {

namespace {

// The code unit of a "\uXXXX" escape starting at `pos` (the backslash), or -1.
int escape_unit(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = pos + 2; k < pos + 6; ++k) {
    int d = hex_digit(text[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool is_high(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// One pass over the text outside and inside strings: checks depth and members per object, and
// notes where a lone surrogate escape has to be replaced.
struct Scan {
  std::vector<std::size_t> lone_surrogates;  // positions of the backslash
};

Scan scan(std::string_view text, const JsonLimits& limits) {
  Scan out;
  struct Level {
    bool object;
    std::size_t members;
  };
  std::vector<Level> stack;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\' && i + 1 < text.size()) {
        if (text[i + 1] == 'u') {
          int u = escape_unit(text, i);
          if (is_high(u)) {
            if (is_low(escape_unit(text, i + 6))) {
              i += 11;
              continue;
            }
            out.lone_surrogates.push_back(i);
          } else if (is_low(u)) {
            out.lone_surrogates.push_back(i);
          }
        }
        ++i;  // the escaped character never ends the string
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (static_cast<int>(stack.size()) >= limits.max_depth) throw JsonError("JSON demasiado anidado", true);
        stack.push_back({c == '{', 1});
        break;
      case ']':
      case '}':
        if (!stack.empty()) stack.pop_back();
        break;
      case ',':
        if (!stack.empty() && stack.back().object && ++stack.back().members > limits.max_members)
          throw JsonError("JSON con demasiados campos", true);
        break;
      default: break;
    }
  }
  return out;
}

// "... at line 1, column 17: ..." from the library's message: where the text broke, without
// the English prose or an excerpt of the text itself, which may be anything of any length.
std::string parse_error_text(const std::string& what) {
  std::string text = "JSON inválido";
  auto at = what.find("column ");
  if (at == std::string::npos) return text;
  std::size_t begin = at + 7, end = begin;
  while (end < what.size() && what[end] >= '0' && what[end] <= '9') ++end;
  if (end > begin) text += " (columna " + what.substr(begin, end - begin) + ")";
  return text;
}

}  // namespace

Json read_json(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes) throw JsonError("JSON demasiado grande", true);
  Scan found = scan(text, limits);
  std::string mended;
  if (!found.lone_surrogates.empty()) {
    mended.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t pos : found.lone_surrogates) {
      mended.append(text.substr(from, pos - from));
      mended += "\\ufffd";
      from = pos + 6;
    }
    mended.append(text.substr(from));
    text = mended;
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    throw JsonError(parse_error_text(e.what()), false);
  }
}

}  // namespace velarix
