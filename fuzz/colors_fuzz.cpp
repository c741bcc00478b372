// The colour readers of the device actions and of the games on any JSON value: each gives a
// colour of three channels 0-255 or says there is none, and the games' readers agree with
// each other.
#include <cstdint>
#include <string>

#include "devices/wled.hpp"
#include "fuzz_values.hpp"
#include "games/frame_builders.hpp"
#include "util/json_reader.hpp"

using namespace velarix;

namespace {

// The type is tested first because get() throws on text or null. A float such as 255.0 is no
// channel.
bool channel(const Json& v) { return v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 255; }

// The length test comes first and keeps every index below in range. "#ffa000" passes; "#FFA000"
// and "#fa0" do not.
bool lower_hex6(const std::string& s) {
  if (s.size() != 7 || s[0] != '#') return false;
  for (std::size_t i = 1; i < 7; ++i)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  return true;
}

void check(const Json& value) {
  Json rgb = devices::_parse_hex(value);
  if (!rgb.is_null() && !(rgb.is_array() && rgb.size() == 3 && channel(rgb[0]) && channel(rgb[1]) && channel(rgb[2])))
    fuzz::fail("_parse_hex gave " + rgb.dump());

  // Looser than the games' check below: a text only has to begin with '#', whatever follows.
  Json normalized = devices::_normalize_color(value);
  if (!normalized.is_null() && !(normalized.is_string() && normalized.get_ref<const std::string&>().rfind('#', 0) == 0))
    fuzz::fail("_normalize_color gave " + normalized.dump());

  std::optional<std::string> game = games::normalize_color(value);
  if (game && !lower_hex6(*game)) fuzz::fail("normalize_color gave " + *game);

  RgbColor c;
  try {
    c = games::hex_to_rgb(value);
  } catch (const std::runtime_error&) {
    // The agreement is one-way: hex_to_rgb may read a value for which normalize_color gives none,
    // but not refuse one it reads.
    if (game) fuzz::fail("hex_to_rgb refused a colour normalize_color read");
    return;
  }
  if (c.r < 0 || c.r > 255 || c.g < 0 || c.g > 255 || c.b < 0 || c.b > 255) fuzz::fail("hex_to_rgb channel out of range");
  // The second conversion stands outside the try, so a normalized text that hex_to_rgb refuses
  // also ends the run.
  if (game && games::hex_to_rgb(Json(*game)) != c) fuzz::fail("hex_to_rgb and normalize_color disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(bytes), size);
  // The same bytes are tried as a plain text and then as parsed JSON: [255,0,0] is checked once as
  // a string and once as an array.
  check(Json(text));
  try {
    check(read_json(text));
  } catch (const JsonError&) {
  }
  FuzzedDataProvider in(bytes, size);
  check(fuzz::loose_value(in, {}));
  return 0;
}
