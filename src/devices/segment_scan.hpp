#pragma once
// The segment bounds a drawing pass needs, read straight out of a "/json/state" reply. A pass
// wants the start and stop of a few segments; parsing the whole state into a tree for that is
// most of a pass's cost once the state holds many segments. The scanner validates the reply as
// the strict reader does and keeps only those bounds; whenever the reply is anything but the
// plain form controllers send (an error, an unusual number or key, escapes in keys, text near a
// limit), it hands the reply to the tree reader instead, so what it gives is, on every input,
// what reading the tree gives.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devices/wled.hpp"

namespace velarix::devices {

// Reused from pass to pass so that a pass allocates nothing once it has run a few times.
struct SegmentScanner {
  // How a segment gives one of its keys: absent, null, an integer that fits, or anything else
  // (which only the tree reader turns into the exact value or error).
  enum class Kind : std::uint8_t { absent, null, integer, other };
  struct Element {
    bool object = false;
    Kind id = Kind::absent, start = Kind::absent, stop = Kind::absent;
    std::int64_t id_value = 0, start_value = 0, stop_value = 0;
  };
  std::vector<Element> elements;
};

// The bounds of the segments `ids` in `reply`, one answer per id in order, into `out`: exactly
// what reading the reply with read_json and looking each id up with find_segment and
// segment_bounds gives. Throws only as read_json throws (the reply is not JSON, or over its
// limits), with the same text. True when the scanner read the reply itself, false when it
// handed it to the reader.
bool scan_segment_bounds(std::string_view reply, std::span<const std::int64_t> ids, SegmentScanner& scratch,
                         std::vector<SegmentLookup>& out);

// The same through the tree: read_json, then lookup_segments (tests and the scanner's own
// fallback).
void tree_segment_bounds(std::string_view reply, std::span<const std::int64_t> ids, std::vector<SegmentLookup>& out);

}  // namespace velarix::devices
