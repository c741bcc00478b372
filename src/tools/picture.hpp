#pragma once
// A space-time picture of LED Frames, one row per Frame and LED i in column i, and the three
// ways the lab shows it: a PNG file, 24-bit colour blocks on a terminal, or one line of hex per
// Frame for a pipe.
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "util/color.hpp"

namespace velarix::tools {

// A colour as one number, 0xRRGGBB: how the pictures count and look up their colours.
inline std::uint32_t packed(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) | b;
}
inline std::uint32_t packed(RgbColor c) {
  return packed(static_cast<std::uint8_t>(c.r), static_cast<std::uint8_t>(c.g), static_cast<std::uint8_t>(c.b));
}

// One row: the Frame's bytes, or the reason it could not be drawn.
struct PictureRow {
  std::vector<std::uint8_t> rgb;  // 3 bytes per LED
  std::string failure;            // not empty: this Frame failed, for this reason
  bool failed() const { return !failure.empty(); }
};

struct Picture {
  int leds = 0;
  std::vector<PictureRow> rows;
};

// A failed Frame's row is a fine check of these two colours in the PNG (no Frame can draw it:
// every LED of a Frame is one flat square) and "xx" in magenta on black on a terminal.
inline constexpr RgbColor MARKER_COLOR{255, 0, 255};
inline constexpr RgbColor MARKER_BACKGROUND{0, 0, 0};

struct PngFacts {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool palette = false;  // indexed colour, when the picture has at most 256 colours
};

// Writes the picture with each LED a scale x scale square. Throws std::runtime_error with the
// reason when the file cannot be written.
PngFacts write_png(const std::string& path, const Picture& picture, int scale);

// Lowercase hex of the bytes, no separators.
std::string hex_of(std::span<const std::uint8_t> bytes);

// One line per row: the hex of its Frame, or "Error renderizando efecto: <reason>" as the
// connector logs a failed Frame.
void print_hex(std::ostream& out, const Picture& picture);

// One line per row, two character cells per LED in the LED's colour, after the row's label.
void print_terminal(std::ostream& out, const Picture& picture, const std::function<std::string(std::size_t)>& label);

}  // namespace velarix::tools
