#pragma once
// The lab's command-line values, read strictly: a value that the connector would never draw
// with is refused with one line that names the option, rather than drawn in some other way.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/color.hpp"
#include "util/json.hpp"

namespace velarix::tools {

// A bad argument: the text is the whole line the user sees; the program ends with status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int EXIT_USAGE = 2;

// Frames as the render loop paces them: one per 50-ms pause.
inline constexpr int FRAMES_PER_SECOND = 20;
// Pixels per LED side in pictures.
inline constexpr int DEFAULT_SCALE = 6;
inline constexpr int MAX_SCALE = 32;
// What one picture or listing may hold, in LEDs times frames (three bytes each): filling a
// 300-LED bar from empty, 45,150 frames, still fits.
inline constexpr std::int64_t MAX_LED_FRAMES = 32'000'000;
// The tallest picture libpng writes without lifting its own limit.
inline constexpr std::int64_t MAX_PICTURE_ROWS = 1'000'000;
// What one picture may hold, width times height: a hundred megapixels is already more than an
// image viewer shows whole, and writing it takes seconds; past it the lab asks for less.
inline constexpr std::int64_t MAX_PICTURE_PIXELS = 100'000'000;
inline constexpr double MAX_STRIP_SECONDS = 600;
// What one gallery's files may take together, counted before the first is written as if none
// of them compressed: the default gallery counts 64 MB (and takes under 5); one of 300 LEDs for
// 10 s counts 1045 MB, its pictures alone 349 MB (written in about 40 s). Compressing what
// this lets through takes a few minutes at most.
inline constexpr std::uintmax_t MAX_GALLERY_BYTES = std::uintmax_t{1024} * 1024 * 1024;

// Numbers are read one way for every option: decimal, with an optional sign, and for the
// real-valued ones an optional fraction ("12", "-0.25", "+3."); no hexadecimal, no exponent,
// no "inf" or "nan", nothing after the number but blanks.

// An effect by its id or its name ("rainbow", "Theater chase", "theater_chase": any case, '_'
// or a space). A whole number above 124 is accepted and drawn as Solid, as the connector draws
// it; `note` then says so.
int parse_effect_id(std::string_view text, std::string* note = nullptr);
// A segment length the render loop could send: 1 to the largest DDP datagram's LEDs.
int parse_leds(std::string_view option, std::string_view text);
// A finite number of seconds (any sign).
double parse_time(std::string_view option, std::string_view text);
// Seconds above 0, at most `max`.
double parse_duration(std::string_view option, std::string_view text, double max);
// A finite real.
double parse_real(std::string_view option, std::string_view text);
// A whole number from `min` to `max`.
std::int64_t parse_integer(std::string_view option, std::string_view text, std::int64_t min, std::int64_t max);
// 0-255.
int parse_brightness(std::string_view text);
// A colour text as the connector reads a command's colour ("#22c55e", "22C55E", ...).
RgbColor parse_color(std::string_view option, std::string_view text);
// Colour texts separated by commas, as a gradient list; empty text gives the default gradient
// (null).
Json parse_gradient(std::string_view text);
// Three of R, G, B in any case (repeats allowed), or AUTO; returned upper-cased.
std::string parse_color_order(std::string_view text);
// Pixels per LED side.
int parse_scale(std::string_view text);

}  // namespace velarix::tools
