#pragma once
#include <cstdint>
#include <string>

#include "util/json.hpp"

namespace velarix {

// Missing key, null, "", 0, 0.0, false, [] and {} are all empty.
bool is_empty(const Json& value);

// The value under `key` of an object, or null when the key is missing or `obj` is not an object.
const Json& get_or_null(const Json& obj, const std::string& key);

// The value under `key`, or `fallback` when the key is missing or `record` is not an object;
// a key sent as null stays null.
inline Json value_or(const Json& record, const char* key, Json fallback) {
  if (record.is_object()) {
    auto it = record.find(key);
    if (it != record.end()) return *it;
  }
  return fallback;
}

// Integer conversion of command and configuration fields: integers unchanged, reals
// truncated toward zero, texts holding a decimal integer (blanks around allowed) parsed.
// Anything else throws std::runtime_error with a short Spanish text.
std::int64_t to_int(const Json& value);

// The text form of a value as the log lines show it: texts bare, null as None,
// booleans as True/False, reals the way Python prints them, containers with quoted texts.
std::string text_form(const Json& value);

// Python-style shortest text of a real: 1.0, 0.1, 1e+16, 1e-05, inf, nan.
std::string real_text(double value);

}  // namespace velarix
