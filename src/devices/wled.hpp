#pragma once
// The WLED JSON API as the connector reads it: segments out of a device state and the two colour
// forms WLED and the server exchange. Pure functions; the calls themselves are DeviceIo's.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace velarix::devices {

inline constexpr const char* WLED_STATE_PATH = "/json/state";
inline constexpr const char* WLED_INFO_PATH = "/json/info";
inline constexpr const char* WLED_EFFECTS_PATH = "/json/effects";

// One summary per element of the state's "seg", in order: "id", "name", "start", "stop",
// "length", "fx", "color", "on". Empty when the state has no segment list. Fails when a
// segment is not an object, its "col" is an empty list, or its bounds are not numbers.
Json _map_segments(const Json& state);

// "#rrggbb" in lower case from a WLED colour ([r, g, b, ...] of numbers, each truncated and
// taken modulo 256) or from a colour text (blanks and leading "#" dropped, six characters
// kept as they are), else null.
Json _normalize_color(const Json& value);

// [r, g, b] from a colour text "#rrggbb" (blanks around and any number of leading "#"
// allowed, hexadecimal digits of either case), else null.
Json _parse_hex(const Json& value);

// A copy of the segment whose id (its "id", or its position when it has none) equals
// `segment_id`, with "id" set to that integer; null when the state has no segment list or
// none matches. An id that is not an integer fails with the conversion's text.
Json find_segment(const Json& state, const Json& segment_id);

// A segment's start and stop as integers (absent or null counting as 0) and its length (0 when
// stop is not past start). A stop - start that overflows fails ("segmento fuera de rango"), and
// so does a length that no DDP datagram can carry.
struct SegmentBounds {
  std::int64_t start = 0;
  std::int64_t stop = 0;
  std::int64_t length = 0;
};
SegmentBounds segment_bounds(const Json& segment);

// A segment looked up by id in a device state, as a pass that draws on it needs it: its bounds;
// none when the state has no segment list or no such segment; or, in `error`, why the state
// cannot give them (a segment before it that is no object, an id or a bound that is no integer,
// a length no datagram carries): the texts find_segment and segment_bounds fail with.
struct SegmentLookup {
  std::optional<SegmentBounds> bounds;
  std::string error;
};
// One lookup per id, in the order given.
std::vector<SegmentLookup> lookup_segments(const Json& state, std::span<const std::int64_t> ids);

}  // namespace velarix::devices
