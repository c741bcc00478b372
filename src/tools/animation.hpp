#pragma once
// A Picture played back as an animated GIF: one image per row, the LED row drawn as round
// LEDs on a dark background, looping for ever.
#include <cstdint>
#include <string>

#include "tools/picture.hpp"
#include "util/color.hpp"

namespace velarix::tools {

// Behind and between the LEDs: a dark grey rather than black, so that an LED that is off
// still shows as a dark disc on the background.
inline constexpr RgbColor GIF_BACKGROUND{24, 24, 24};
// Pixels per LED side in an animation.
inline constexpr int DEFAULT_GIF_SCALE = 8;

struct GifFacts {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t frames = 0;
  bool exact = false;  // every colour kept; else each channel rounded to the nearest level of the 6x7x6 cube
};

// GIF frame delays are counted in hundredths of a second.
int gif_delay_cs(double frame_seconds);

// Writes the animation with `frame_seconds` between images, each LED a disc in a
// scale x scale square (a full square below 4 px). A failed Frame is an image of fine
// magenta-and-black checks, as in the PNG. Throws std::runtime_error with the reason when the
// file cannot be written.
GifFacts write_gif(const std::string& path, const Picture& picture, int scale, double frame_seconds);

}  // namespace velarix::tools
