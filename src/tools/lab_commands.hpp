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

// Where a picture goes: a file when a path is given (its extension says which kind); else
// JSON when asked, colour blocks on a terminal, or hex lines into a pipe or file.
enum class FileFormat { none, png, gif };

struct PictureOutput {
  std::string path;  // empty: no file
  FileFormat format = FileFormat::none;
  int scale = DEFAULT_SCALE;
  bool terminal = false;
  bool json = false;
};

// The kind of file a --out name asks for, from its extension in any case: .png the space-time
// picture, .gif the animation. Anything else is refused rather than written as some other kind.
FileFormat format_of_path(std::string_view option, const std::string& path);

int run_list(std::ostream& out, bool json);

// An effect on a segment, drawn as the render loop draws it unless told otherwise.
struct EffectArgs {
  int id = 0;
  int leds = 1;
  RgbColor color = effects::DEFAULT_EFFECT_COLOR;
  int brightness = effects::DEFAULT_EFFECT_BRIGHTNESS;
};

struct FrameArgs : EffectArgs {
  double time = 0;
  bool json = false;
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

enum class GalleryFormats { both, png, gif };

struct GalleryArgs {
  std::string dir;
  std::string command;  // as the user ran it, for the index
  int leds = 60;
  double seconds = 3;
  RgbColor color = effects::DEFAULT_EFFECT_COLOR;
  GalleryFormats formats = GalleryFormats::both;
  int scale = 4;
  int gif_scale = 8;
  bool terminal = false;  // progress bar on the error stream
};
// png, gif or both, in any case.
GalleryFormats parse_gallery_formats(std::string_view text);

// The first line of every index.md the gallery writes, a comment that Markdown does not show.
// The gallery writes only into a folder that is new, empty, or has an index.md that starts
// with it, so that a mistyped --out never replaces someone's own index.md.
inline constexpr std::string_view GALLERY_MARK =
    "<!-- Made by velarix-effects gallery, which may replace this index.md and the pictures it shows. -->";

// What the gallery's files can take at most, however well they compress.
std::uintmax_t gallery_bytes_at_most(const GalleryArgs& args);

// Per effect a picture and an animation, then the index. Refuses (status 2) a gallery whose
// files could take more than MAX_GALLERY_BYTES, and (status 1) a folder it did not make; says
// how much it may write before it writes; an index.md saying the gallery is unfinished comes
// first, so a run that is stopped leaves a folder the next run may write into.
int run_gallery(const GalleryArgs& args, std::ostream& err);

struct PlayArgs {
  int id = 0;
  std::string device;
  std::int64_t segment = 0;
  RgbColor color = effects::DEFAULT_EFFECT_COLOR;
  std::optional<double> seconds;  // none: until Ctrl+C
  bool preview = false;           // the Frames sent, drawn on the terminal as well
};
// Writes to the two descriptors (standard output and error) in a way that Ctrl+C or SIGTERM
// still ends while nobody reads them.
int run_play(const PlayArgs& args, int out_fd, int err_fd);

struct WatchArgs : EffectArgs {
  std::optional<double> seconds;  // none: until Ctrl+C
};
// The effect live, 20 Frames a second at the time since it started, as the render loop paces
// it; no device. On a terminal the LED row redrawn in place; else one line per Frame as `strip`
// prints into a pipe (its hex, or the connector's log line for a Frame that fails), the other
// lines on standard error. Ctrl+C or SIGTERM ends it with status 0, even while nobody reads its
// output.
int run_watch(const WatchArgs& args, int out_fd, int err_fd);

}  // namespace velarix::tools
