/*
 * Applies Python's conventions to JSON values: which count as empty, how they become integers and
 * how they print. Integer conversion branches on the stored type, parses texts by hand and borrows
 * the printing half to show some refused values in its errors. Printing is recursive: text_form
 * hands containers to repr, which quotes the texts inside them and goes back to text_form for the
 * other scalars.
 */
#include "util/json_rules.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace velarix {

bool is_empty(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
    // Negative zero compares equal to 0.0 and so is empty; NaN does not.
    case Json::value_t::number_float: return value.get<double>() == 0.0;
    case Json::value_t::string: return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return value.empty();
    default: return true;
  }
}

// The reference points into `obj` or at the shared null, so it must not outlive `obj` or a change
// to its members; a temporary `obj` would leave it dangling.
const Json& get_or_null(const Json& obj, const std::string& key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::int64_t parse_decimal(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  std::string body = text.substr(begin, end - begin);
  // Python's int() accepts a leading "+" and underscores between digits; the "+" is common
  // enough in hand-written configs to keep, the underscores are not.
  std::size_t pos = 0;
  bool negative = false;
  if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) negative = body[pos++] == '-';
  // Reached by an empty or all-blank text and by a sign alone; a second sign, as in "+-5", fails
  // as a non-digit below.
  if (pos == body.size()) throw std::runtime_error("entero inválido: '" + text + "'");
  // Gathered unsigned because the magnitude of the lowest int64, 9223372036854775808, is one more
  // than INT64_MAX.
  std::uint64_t magnitude = 0;
  for (; pos < body.size(); ++pos) {
    char c = body[pos];
    if (c < '0' || c > '9') throw std::runtime_error("entero inválido: '" + text + "'");
    // Tested before multiplying so that the product cannot wrap: at the bound,
    // 1844674407370955160, a following 9 still gives 18446744073709551609, under UINT64_MAX.
    // Anything above the bound is past int64 once another digit follows.
    if (magnitude > (UINT64_MAX - 9) / 10) throw std::runtime_error("entero fuera de rango: '" + text + "'");
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!negative && magnitude > static_cast<std::uint64_t>(INT64_MAX))
    throw std::runtime_error("entero fuera de rango: '" + text + "'");
  if (negative && magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1)
    throw std::runtime_error("entero fuera de rango: '" + text + "'");
  // Unsigned subtraction wraps where signed negation would overflow: 9223372036854775808 maps to
  // itself, and the cast reads it as INT64_MIN.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::int64_t to_int(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) throw std::runtime_error("entero fuera de rango: " + std::to_string(u));
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      double d = value.get<double>();
      if (!std::isfinite(d)) throw std::runtime_error("entero inválido: " + real_text(d));
      double t = std::trunc(d);
      // A double holds both bounds exactly, while INT64_MAX would round up to the first. Hence
      // 2^63 is refused and -2^63 accepted; casting a value outside this range is undefined.
      if (t >= 9223372036854775808.0 || t < -9223372036854775808.0)
        throw std::runtime_error("entero fuera de rango: " + real_text(d));
      return static_cast<std::int64_t>(t);
    }
    case Json::value_t::string: return parse_decimal(value.get_ref<const std::string&>());
    default: throw std::runtime_error("entero inválido: " + text_form(value));
  }
}

std::string real_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then laid out with Python's rule: positional notation for
  // decimal exponents from -4 to 15, scientific otherwise.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto epos = sci.find('e');
  int exponent = std::stoi(sci.substr(epos + 1));
  // The mantissa without its point: 1234.5 arrives as "1.2345e+03", giving "12345" and exponent 3.
  std::string digits;
  for (std::size_t i = 0; i < epos; ++i)
    if (sci[i] != '.') digits += sci[i];
  std::string out;
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      // 0.00012 has digits "12" and exponent -4: three zeros after the point, then the digits.
      out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<int>(digits.size()) <= exponent + 1) {
      // 1500.0 has digits "15" and exponent 3, so two zeros fill the four integer places before
      // ".0".
      out = digits + std::string(static_cast<std::size_t>(exponent + 1) - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." + digits.substr(static_cast<std::size_t>(exponent + 1));
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp[16];
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp;
  }
  return negative ? "-" + out : out;
}

namespace {

std::string quoted(const std::string& text) {
  // Python's repr picks double quotes only when the text holds a single quote and no double one.
  bool has_single = text.find('\'') != std::string::npos;
  bool has_double = text.find('"') != std::string::npos;
  char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  // Unsigned, so that UTF-8 bytes from 0x80 up are copied unchanged; as negative chars they would
  // pass the control-character test and be escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(q)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += q;
  return out;
}

std::string repr(const Json& value) {
  if (value.is_string()) return quoted(value.get_ref<const std::string&>());
  if (value.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      out += repr(item);
    }
    return out + "]";
  }
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out += ", ";
      first = false;
      out += quoted(key) + ": " + repr(item);
    }
    return out + "}";
  }
  // Texts and containers have returned by now, so text_form cannot call back into repr for the
  // same value and recurse without end.
  return text_form(value);
}

}  // namespace

std::string text_form(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return real_text(value.get<double>());
    // Bare only at the top level: the text a prints as a, but inside an array as ['a'].
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::array:
    case Json::value_t::object: return repr(value);
    default: return "None";
  }
}

}  // namespace velarix
