#pragma once
// How the games read their configuration and state keys, which arrive as the server sent them.
#include <string>

#include "util/json.hpp"
#include "util/json_rules.hpp"

namespace velarix::games {

// Segment identifiers may be 0, so only a missing key, null and "" mean "not configured".
inline bool unset(const Json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

inline bool truthy(const Json& value) { return !is_empty(value); }

// Only the value false switches a game off; a missing `enabled` draws.
inline bool switched_off(const Json& config) {
  const Json& enabled = get_or_null(config, "enabled");
  return enabled.is_boolean() && !enabled.get<bool>();
}

}  // namespace velarix::games
