#pragma once
#include <optional>
#include <string>

#include "util/json.hpp"

namespace velarix {

// The word the window shows for a health ping: round trip in milliseconds, or none.
std::string compute_quality(std::optional<double> rtt_ms, bool ok);

// The text two device lists are compared by: keys of every object sorted, record order kept.
std::string canonical_text(const Json& value);

}  // namespace velarix
