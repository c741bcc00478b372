/*
 * Reads segments out of a WLED device state and converts colours between WLED's number lists and
 * colour texts. The listing visits the whole "seg" array and builds one summary per element, while
 * the lookup by id stops at the first match. That match then passes through the bounds check,
 * which yields integers and rejects a length past the DDP limit. The batch lookup chains these two
 * steps for each id and turns a failure into text, so one bad segment does not cost the caller the
 * other answers.
 */
#include "devices/wled.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "devices/ddp.hpp"
#include "devices/text_rules.hpp"
#include "util/json_rules.hpp"
#include "util/num.hpp"

namespace velarix::devices {

namespace {

const Json& segments_of(const Json& state) { return get_or_null(state, "seg"); }

const Json& require_segment(const Json& segment) {
  if (!segment.is_object()) throw std::runtime_error("segmento inválido");
  return segment;
}

// "start" and friends: the value unless it is empty, then 0.
Json value_or_zero(const Json& segment, const char* key) {
  const Json& v = get_or_null(segment, key);
  return is_empty(v) ? Json(0) : v;
}

// Segment bounds as WLED sends them are integers, but nothing stops a real; booleans count
// as 0 and 1 the way a number-minded reader takes them.
struct Bound {
  bool integral;
  std::int64_t i;
  double d;
};

// Reduces a JSON value to an integer or a real, so the subtraction can stay exact where possible.
// An unsigned value above INT64_MAX does not fit `i` and goes on as a real, with rounding.
Bound bound_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer: return {true, v.get<std::int64_t>(), 0};
    case Json::value_t::boolean: return {true, v.get<bool>() ? 1 : 0, 0};
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return {true, static_cast<std::int64_t>(u), 0};
      return {false, 0, static_cast<double>(u)};
    }
    case Json::value_t::number_float: return {false, 0, v.get<double>()};
    default: throw std::runtime_error("límites de segmento no numéricos");
  }
}

// Two integers give an integer length and a real on either side gives a real: 10 to 40 is 30, 10
// to 40.5 is 30.5. A stop at or before start gives 0, and so does a NaN difference, because it
// fails `diff > 0`.
Json segment_length(const Json& start, const Json& stop) {
  Bound a = bound_of(start), b = bound_of(stop);
  if (a.integral && b.integral) {
    std::int64_t diff;
    if (!__builtin_sub_overflow(b.i, a.i, &diff)) return diff > 0 ? Json(diff) : Json(0);
    // The difference did not fit 64 bits. It is recomputed in doubles, which hold it only
    // approximately.
    return b.i > a.i ? Json(static_cast<double>(b.i) - static_cast<double>(a.i)) : Json(0);
  }
  double diff = (b.integral ? static_cast<double>(b.i) : b.d) - (a.integral ? static_cast<double>(a.i) : a.d);
  return diff > 0 ? Json(diff) : Json(0);
}

bool is_number(const Json& v) { return v.is_number(); }  // JSON booleans are not numbers here

std::optional<int> byte_of(const Json& v) {
  // The unsigned test comes first because is_number_integer() is true for unsigned values too, and
  // reading a large one as int64 would change it.
  if (v.is_number_unsigned()) return static_cast<int>(v.get<std::uint64_t>() % 256);
  // The floored modulo keeps the result in 0-255 for negatives: -1 gives 255, where `%` would give
  // -1.
  if (v.is_number_integer()) return static_cast<int>(num::mod_floor(v.get<std::int64_t>(), 256));
  double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  // fmod is exact for every finite double, so even 1e300 lands on the right byte.
  return static_cast<int>(num::fmod_floor(std::trunc(d), 256.0));
}

}  // namespace

// [255, 300, -1] becomes "#ff2cff", since 300 wraps to 44 and -1 to 255. Elements after the third
// are ignored. A text is checked for its length in characters, not for hexadecimal digits, which
// only _parse_hex demands.
Json _normalize_color(const Json& value) {
  if (value.is_array()) {
    if (value.size() < 3 || !is_number(value[0]) || !is_number(value[1]) || !is_number(value[2])) return nullptr;
    std::string out = "#";
    for (std::size_t i = 0; i < 3; ++i) {
      auto b = byte_of(value[i]);
      if (!b) return nullptr;
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", *b);
      out += hex;
    }
    return out;
  }
  if (value.is_string()) {
    // The view points into the string held by `value`, so get_ref matters: a copied temporary
    // would be gone before `text` is read.
    std::string_view text = without_leading_hashes(strip_space(value.get_ref<const std::string&>()));
    if (utf8_length(text) != 6) return nullptr;
    return "#" + ascii_lower(text);
  }
  return nullptr;
}

// "#22C55E" gives [34, 197, 94]; the first pair is 2 * 16 + 2. Counting bytes is enough here, as
// the digit test turns down the bytes of a longer character.
Json _parse_hex(const Json& value) {
  if (!value.is_string()) return nullptr;
  std::string_view text = without_leading_hashes(strip_space(value.get_ref<const std::string&>()));
  if (text.size() != 6) return nullptr;
  Json rgb = Json::array();
  for (std::size_t i = 0; i < 6; i += 2) {
    int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return nullptr;
    rgb.push_back(hi * 16 + lo);
  }
  return rgb;
}

Json _map_segments(const Json& state) {
  Json out = Json::array();
  const Json& seg = segments_of(state);
  if (!seg.is_array()) return out;
  for (std::size_t i = 0; i < seg.size(); ++i) {
    const Json& s = require_segment(seg[i]);
    // Only a missing "id" falls back to the position; a present one is passed on unconverted,
    // unlike in find_segment.
    Json id = s.contains("id") ? s["id"] : Json(i);
    const Json& n = get_or_null(s, "n");
    Json start = value_or_zero(s, "start");
    Json stop = value_or_zero(s, "stop");
    Json summary = Json::object();
    summary["id"] = id;
    summary["name"] = is_empty(n) ? Json("Segment " + text_form(id)) : n;
    summary["start"] = start;
    summary["stop"] = stop;
    summary["length"] = segment_length(start, stop);
    summary["fx"] = value_or_zero(s, "fx");
    const Json& col = get_or_null(s, "col");
    // The first colour is taken by position: an empty list is a malformed state, and the
    // failure of that access fails the whole listing.
    summary["color"] = col.is_array() ? _normalize_color(col.at(0)) : Json(nullptr);
    summary["on"] = s.contains("on") ? s["on"] : Json(true);
    out.push_back(std::move(summary));
  }
  return out;
}

Json find_segment(const Json& state, const Json& segment_id) {
  if (!state.is_object()) return nullptr;
  const Json& seg = segments_of(state);
  if (!seg.is_array()) return nullptr;
  // Converted only once a segment list is known to exist, so an unreadable id in a state without
  // one gives null instead of failing.
  std::int64_t wanted = to_int(segment_id);
  for (std::size_t i = 0; i < seg.size(); ++i) {
    const Json& s = require_segment(seg[i]);
    std::int64_t id = s.contains("id") ? to_int(s["id"]) : static_cast<std::int64_t>(i);
    // The first match wins, and the segments after it are not examined, so a malformed one there
    // goes unnoticed.
    if (id == wanted) {
      Json copy = s;
      copy["id"] = id;
      return copy;
    }
  }
  return nullptr;
}

SegmentBounds segment_bounds(const Json& segment) {
  auto bound = [&](const char* key) {
    const Json& value = get_or_null(segment, key);
    return value.is_null() ? std::int64_t{0} : to_int(value);
  };
  SegmentBounds b;
  b.start = bound("start");
  b.stop = bound("stop");
  std::int64_t length;
  // Checked before clamping: the difference can overflow in either direction, and signed overflow
  // would be undefined behaviour.
  if (__builtin_sub_overflow(b.stop, b.start, &length)) throw num::OutOfRange("segmento fuera de rango");
  b.length = std::max<std::int64_t>(0, length);
  if (b.length > DDP_MAX_LEDS) throw std::runtime_error(too_many_leds(b.length));
  return b;
}

std::vector<SegmentLookup> lookup_segments(const Json& state, std::span<const std::int64_t> ids) {
  // Sized up front so that out[i] answers ids[i]. A segment that is not found leaves both `bounds`
  // and `error` empty, which tells it apart from a failure.
  std::vector<SegmentLookup> out(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    try {
      Json segment = find_segment(state, ids[i]);
      if (!segment.is_null()) out[i].bounds = segment_bounds(segment);
    } catch (const std::exception& e) {
      out[i].error = e.what();
    }
  }
  return out;
}

}  // namespace velarix::devices
