/*
 * Turns the text of each command-line value into a checked number, colour, effect id or colour
 * order, or throws UsageError with one line that names the value and quotes what was typed. Two
 * private readers, one for whole numbers and one for reals, give no value on bad text, and the
 * public functions add the range check and the wording. Colours go through the connector's own
 * parsers, so the lab accepts the spellings those accept. Nothing is kept between calls.
 */
#include "tools/lab_options.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "devices/ddp.hpp"
#include "devices/wled.hpp"
#include "effects/catalogue.hpp"
#include "games/frame_builders.hpp"

namespace velarix::tools {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// The whole text has to be one number: from_chars stops at the first character it can't use, so
// "12abc" leaves its end short of the text's end and gives no value. A number too big for 64 bits
// fails through the error code.
std::optional<std::int64_t> integer_of(std::string_view text) {
  text = trimmed(text);
  // from_chars takes a minus sign but no plus. A lone "+" becomes empty here and is refused below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> real_of(std::string_view text) {
  text = trimmed(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars in fixed format reads decimal only, but it also takes "inf" and "nan" in any case.
  if (text.find_first_not_of("-.0123456789") != std::string_view::npos) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // The length of the digits isn't limited, so a number beyond the range of double is refused here
  // through the error code. Callers can then compare the result without thinking of NaN.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

}  // namespace

// Text that reads as a whole number is never tried as a name. 130 comes back as 130 with the note
// filled in, while -1 or a number above INT32_MAX falls through to the error at the end.
int parse_effect_id(std::string_view text, std::string* note) {
  if (auto id = integer_of(text)) {
    if (*id >= effects::EFFECT_COUNT && *id <= INT32_MAX) {
      if (note)
        *note = "effect id " + std::to_string(*id) + " is not one of 0 to 124: drawn as Solid (0), as the connector draws it";
      return static_cast<int>(*id);
    }
    if (*id >= 0 && *id < effects::EFFECT_COUNT) return static_cast<int>(*id);
  } else {
    std::string name(trimmed(text));
    // "Theater chase" becomes "theater_chase", the form compared with the catalogue's names. The
    // cast to unsigned char is needed because tolower is undefined for negative char values.
    for (char& c : name) c = c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& e : effects::catalogue())
      if (e.name == name) return e.id;
  }
  throw UsageError("unknown effect id " + quoted(text) +
                   ": the effects are 0 to 124, by id or by name (see 'velarix-effects list')");
}

int parse_leds(std::string_view option, std::string_view text) {
  return static_cast<int>(parse_integer(option, text, 1, devices::DDP_MAX_LEDS));
}

double parse_time(std::string_view option, std::string_view text) {
  auto value = real_of(text);
  if (!value) throw UsageError(std::string(option) + " must be a number of seconds, got " + quoted(text));
  return *value;
}

// The limit in the message is printed with %g, so 600 shows as "600" and 1e9 as "1e+09".
double parse_duration(std::string_view option, std::string_view text, double max) {
  auto value = real_of(text);
  if (!value || *value <= 0 || *value > max) {
    char bound[32];
    std::snprintf(bound, sizeof bound, "%g", max);
    throw UsageError(std::string(option) + " must be a number of seconds above 0 and at most " + bound + ", got " +
                     quoted(text));
  }
  return *value;
}

double parse_real(std::string_view option, std::string_view text) {
  auto value = real_of(text);
  if (!value) throw UsageError(std::string(option) + " must be a number, got " + quoted(text));
  return *value;
}

std::int64_t parse_integer(std::string_view option, std::string_view text, std::int64_t min, std::int64_t max) {
  auto value = integer_of(text);
  if (!value || *value < min || *value > max)
    throw UsageError(std::string(option) + " must be a whole number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", got " + quoted(text));
  return *value;
}

int parse_brightness(std::string_view text) { return static_cast<int>(parse_integer("--brightness", text, 0, 255)); }

RgbColor parse_color(std::string_view option, std::string_view text) {
  // Anything but an array from the parser means the text was no colour.
  Json rgb = devices::_parse_hex(Json(std::string(text)));
  if (!rgb.is_array())
    throw UsageError(std::string(option) + " must be a colour text of six hexadecimal digits such as '#22c55e', got " +
                     quoted(text));
  return {rgb[0].get<int>(), rgb[1].get<int>(), rgb[2].get<int>()};
}

Json parse_gradient(std::string_view text) {
  if (trimmed(text).empty()) return nullptr;
  Json list = Json::array();
  std::string_view rest = text;
  for (;;) {
    std::size_t comma = rest.find(',');
    // At the last item comma is npos, and substr then takes all that is left; the loop ends only
    // after that item has been checked and added.
    std::string_view item = rest.substr(0, comma);
    auto colour = games::normalize_color(Json(std::string(item)));
    if (!colour)
      throw UsageError("--gradient must be colour texts separated by commas, such as '#22c55e,#ef4444'; " +
                       quoted(item) + " is not one");
    list.push_back(*colour);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return list;
}

std::string parse_color_order(std::string_view text) {
  std::string order(trimmed(text));
  for (char& c : order)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  bool letters = order.size() == 3 && order.find_first_not_of("RGB") == std::string::npos;
  if (!letters && order != "AUTO")
    throw UsageError("--color-order must be three of the letters R, G and B (such as GRB) or AUTO, got " + quoted(text));
  // AUTO comes back as "RGB", so callers only ever get three letters: "grb" gives "GRB", "auto"
  // gives "RGB".
  return order == "AUTO" ? "RGB" : order;
}

int parse_scale(std::string_view text) { return static_cast<int>(parse_integer("--scale", text, 1, MAX_SCALE)); }

}  // namespace velarix::tools
