#pragma once
// The lab's subcommands, with their arguments already read (lab_options.hpp). Each returns the
// process exit status; bad arguments found late throw UsageError.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "effects/catalogue.hpp"
#include "tools/lab_options.hpp"
#include "tools/picture.hpp"
#include "util/json.hpp"

namespace velarix::tools {

// Where a picture goes: a PNG file when a path is given; else colour blocks on a terminal,
// or hex lines into a pipe or file.
struct PictureOutput {
  std::string png_path;  // empty: no file
  int scale = DEFAULT_SCALE;
  bool terminal = false;
};

int run_list(std::ostream& out);

// An effect on a segment, drawn as the render loop draws it unless told otherwise.
struct EffectArgs {
  int id = 0;
  int leds = 1;
  RgbColor color = effects::DEFAULT_EFFECT_COLOR;
  int brightness = effects::DEFAULT_EFFECT_BRIGHTNESS;
};

struct FrameArgs : EffectArgs {
  double time = 0;
};
int run_frame(const FrameArgs& args, std::ostream& out, std::ostream& err);

struct StripArgs : EffectArgs {
  double seconds = 3;
};
// Row r is the Frame at r / 20 s, every Frame drawn from one random source in order, as the
// render loop draws one segment pass after pass.
Picture render_strip(const StripArgs& args);
int run_strip(const StripArgs& args, const PictureOutput& output, std::ostream& out, std::ostream& err);

struct BarArgs {
  int leds = 1;
  double current = 0;
  double target = 1;
  std::int64_t last = 0;
  Json gradient;  // null: the default gradient
  int brightness = effects::DEFAULT_EFFECT_BRIGHTNESS;
  std::string color_order = "RGB";
};
int run_bar(const BarArgs& args, const PictureOutput& output, std::ostream& out, std::ostream& err);

struct GalleryArgs {
  std::string dir;
  int leds = 60;
  double seconds = 3;
  int scale = 4;
  bool terminal = false;  // progress bar on the error stream
};
int run_gallery(const GalleryArgs& args, std::ostream& err);

struct PlayArgs {
  int id = 0;
  std::string device;
  std::int64_t segment = 0;
  RgbColor color = effects::DEFAULT_EFFECT_COLOR;
  std::optional<double> seconds;  // none: until Ctrl+C
};
int run_play(const PlayArgs& args, std::ostream& out, std::ostream& err);

}  // namespace velarix::tools
