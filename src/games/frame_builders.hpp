#pragma once
// The progress bar as bytes: pure functions from the game configuration the server pushes to
// the Frames the engines send. Their inputs come straight from that configuration, so the ones
// that take a `Json` accept numbers, booleans (1 and 0), numeric texts in decimal notation
// (blanks around, the words for infinity and not-a-number in any case, an optional sign),
// null and absent values, each as its own description says. The few inputs that cannot be
// read at all (a gradient entry of six non-hexadecimal characters, a counter that is no
// number) throw, and the caller drops the Frame being built.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/color.hpp"
#include "util/json.hpp"

namespace velarix::games {

// Three bytes per LED, LED 0 first, red, green, blue.
using Frame = std::vector<std::uint8_t>;

// Green, amber, red: what a bar shows when its gradient is absent, empty or not a list.
inline constexpr std::array<const char*, 3> DEFAULT_GRADIENT = {"#22c55e", "#f59e0b", "#ef4444"};

// A value read as a real: numbers as they are, true and false as 1 and 0, decimal texts.
// None for anything else (null, containers, texts that are no number).
std::optional<double> as_real(const Json& value);
// The same, throwing for a value that is no number.
double to_real(const Json& value);
// An integer the way the builders read counts: integers as they are, reals truncated, true
// and false as 1 and 0, texts of a decimal integer; anything else throws.
std::int64_t to_integer(const Json& value);

// The value as a real inside [min_val, max_val]; fallback when it cannot be read or is NaN.
double clamp_number(const Json& value, double min_val, double max_val, double fallback);

// "#rrggbb" in lower case, or none when the value is not a text of six hexadecimal digits
// (blanks around and any number of leading "#" allowed).
std::optional<std::string> normalize_color(const Json& value);

// The colour of a colour text; (0, 0, 0) for a non-text or a text that is not six characters
// long once blanks and leading "#" are gone. Six characters that are not all hexadecimal
// throw.
RgbColor hex_to_rgb(const Json& hex_color);

// round(a + (b - a) * t), ties to even.
int lerp(int a, int b, double t);

// The gradient's colour at position t (0 is its first entry, 1 its last).
RgbColor color_at(double t, const Json& gradient);

// How many LEDs of a bar of led_count LEDs are lit at current out of target.
std::int64_t compute_lit_count(const Json& current, const Json& target, const Json& led_count);

// A bar of total_len LEDs with the first lit_len lit, each LED coloured by its own position
// (LED 0 the gradient's last colour), dimmed by brightness (0-255), plus one more LED lit at
// moving_index when given and inside the bar.
Frame build_ddp_data(std::int64_t total_len, std::int64_t lit_len, const Json& gradient, const Json& brightness,
                     std::optional<std::int64_t> moving_index = std::nullopt);

// The channels in wire order: order is a permutation of "RGB" letters in any case
// ("GRB" gives g, r, b; repeats allowed). Empty means RGB; any order that is not three such
// letters leaves the channels as they are.
std::array<int, 3> apply_color_order(std::string_view order, int r, int g, int b);

// Every LED of `frame` put in wire order, as apply_color_order does for one LED.
void apply_color_order(std::string_view order, Frame& frame);

// One piece of a merged Frame: `data` placed at LED `start` of the device.
struct FramePart {
  std::int64_t start = 0;
  std::span<const std::uint8_t> data;
};

// full_len LEDs with each part copied in at its start, later parts over earlier ones;
// whatever lies beyond full_len LEDs is dropped and uncovered LEDs stay dark.
Frame merge_ddp_buffers(std::int64_t full_len, std::span<const FramePart> parts);

// The LED of a target_len-LED bar at the same relative position as index in a
// source_len-LED one.
std::int64_t map_index(std::int64_t index, std::int64_t source_len, std::int64_t target_len);

// Seconds between drop-animation frames: 600 ms spread over the segment, kept within 8-30 ms.
double compute_drop_delay(std::int64_t total_len);

}  // namespace velarix::games
