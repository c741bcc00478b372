// The bounded JSON reader on any text, under its default limits and under tight ones: it
// either refuses with JsonError or returns a value within the limits that reads back the same
// after being written out.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_values.hpp"
#include "util/json_reader.hpp"

using namespace velarix;

namespace {

int depth_of(const Json& v) {
  int deepest = 0;
  if (v.is_structured())
    for (const auto& child : v) deepest = std::max(deepest, depth_of(child));
  return v.is_structured() ? deepest + 1 : 0;
}

void check(std::string_view text, const JsonLimits& limits) {
  Json value;
  try {
    value = read_json(text, limits);
  } catch (const JsonError&) {
    return;
  }
  if (depth_of(value) > limits.max_depth) fuzz::fail("value deeper than the limit");
  std::string written = value.dump(-1, ' ', false, Json::error_handler_t::strict);
  Json again = read_json(written, JsonLimits{limits.max_depth, written.size() + 16, limits.max_members});
  if (again != value) fuzz::fail("value changed through dump and read: " + written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  check(text, JsonLimits{});
  JsonLimits tight;
  tight.max_depth = 1 + bytes[0] % 8;
  tight.max_bytes = 1 + bytes[0] * 4u;
  tight.max_members = 1 + bytes[0] % 5;
  check(text, tight);
  return 0;
}
