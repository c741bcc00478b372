#pragma once
// The one reader for JSON that comes from outside the program: server packets, device replies,
// the `http` action's reply, the device list, settings.json and config.json. Everything it
// returns is safe to copy, compare and write out again, which the library does recursively:
// nesting, size and the members of one object are bounded before the text is parsed.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace velarix {

struct JsonLimits {
  // Deeper values would exhaust the stack of whatever later walks them.
  int max_depth = 128;
  std::size_t max_bytes = 16u * 1024u * 1024u;
  // Ordered objects look keys up one by one, so a huge object costs quadratic time to read.
  std::size_t max_members = 10000;
};

// The error texts are short Spanish sentences, fit for a result record or a log line.
class JsonError : public std::runtime_error {
 public:
  // `over_limit`: the text may be fine JSON, but too deep, too large or too wide to accept.
  JsonError(const std::string& text, bool over_limit) : std::runtime_error(text), over_limit_(over_limit) {}
  bool over_limit() const { return over_limit_; }

 private:
  bool over_limit_;
};

// Strict JSON. A lone UTF-16 surrogate escape ("\ud800"), which JavaScript writes for broken
// user text, reads as U+FFFD instead of failing the whole value.
Json read_json(std::string_view text, const JsonLimits& limits = {});

}  // namespace velarix
