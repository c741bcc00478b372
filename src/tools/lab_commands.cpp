/*
 * Runs the lab's subcommands: listing effects, drawing one frame, drawing an effect over time or a
 * bar with its drop animation, filling a gallery folder, and playing or watching an effect live.
 * The strip and bar commands check the size first, build a Picture with one row per frame, then
 * hand it to show(), which picks the kind of output and reports failed rows. The two live commands
 * loop until a deadline or until a shared StopEvent is set, which a watcher thread does on a
 * signal. Oversized or malformed requests are thrown as UsageError before any drawing, while many
 * run-time failures become a message on err and a return value of 1.
 */
#include "tools/lab_commands.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "devices/ddp.hpp"
#include "devices/device_address.hpp"
#include "devices/wled.hpp"
#include "effects/kit.hpp"
#include "effects/render_loop.hpp"
#include "games/bar_sequence.hpp"
#include "games/frame_builders.hpp"
#include "tools/animation.hpp"
#include "tools/lab_device.hpp"
#include "tools/out_file.hpp"
#include "tools/stoppable_output.hpp"
#include "tools/terminal_strip.hpp"

namespace velarix::tools {

namespace {

// A very large value can take over 300 digits in %f form; snprintf then cuts it to 63 characters
// instead of overrunning the buffer.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// %g keeps six significant digits and drops trailing zeros, so 4.0 reads "4" and 0.5 reads "0.5";
// from a million up it changes to exponent form, "1e+06".
std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string frames_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); }

// A pause or a whole animation: milliseconds while short, seconds once long.
std::string duration_text(double ms) { return ms < 10'000 ? number(ms) + " ms" : fixed(ms / 1000, 1) + " s"; }

std::string kilobytes(std::uintmax_t bytes) { return fixed(static_cast<double>(bytes) / 1024.0, 1) + " KB"; }

// A strip's rows: one per paced Frame, and at least one however short the time.
std::int64_t strip_frames(double seconds) { return std::max<std::int64_t>(1, std::llround(seconds * FRAMES_PER_SECOND)); }

// An id that is not in the catalogue is no error here: it is labelled "solid".
std::string effect_label(int id) {
  const effects::EffectInfo* info = effects::effect_info(id);
  return std::to_string(id) + " (" + (info ? std::string(info->name) : std::string("solid")) + ")";
}

// Both products are formed in 64 bits. The height is tested first, so the area below is computed
// with a height already known to be within MAX_PICTURE_ROWS.
void check_picture(std::int64_t frames, int leds, int scale) {
  const std::int64_t width = std::int64_t{leds} * scale, height = frames * scale;
  if (height > MAX_PICTURE_ROWS)
    throw UsageError("that picture would be " + std::to_string(height) + " pixels tall, more than " +
                     std::to_string(MAX_PICTURE_ROWS) + "; use fewer frames or a smaller --scale");
  if (width * height > MAX_PICTURE_PIXELS)
    throw UsageError("that picture would be " + std::to_string(width) + " x " + std::to_string(height) + " pixels, more than " +
                     std::to_string(MAX_PICTURE_PIXELS) + " in all; use fewer LEDs, fewer frames or a smaller --scale");
}

// Must run before rendering, since a Picture holds every row in memory. LEDs times frames is
// limited for every kind of output, the pixel limits apply when a file is to be written.
void check_size(std::int64_t frames, int leds, const PictureOutput& output) {
  if (frames * leds > MAX_LED_FRAMES)
    throw UsageError("that is " + std::to_string(frames) + " frames of " + std::to_string(leds) +
                     " LEDs, more than the lab draws at once (" + std::to_string(MAX_LED_FRAMES) +
                     " LEDs times frames); use fewer LEDs or fewer frames");
  if (output.format != FileFormat::none) check_picture(frames, leds, output.scale);
}

// Says which Frames failed and why, once per distinct reason.
void report_failures(const Picture& picture, std::ostream& err) {
  std::size_t failed = 0;
  std::vector<std::string> reasons;
  for (const PictureRow& row : picture.rows) {
    if (!row.failed()) continue;
    ++failed;
    // A linear search that keeps the reasons in the order in which they first appeared.
    if (std::find(reasons.begin(), reasons.end(), row.failure) == reasons.end()) reasons.push_back(row.failure);
  }
  if (failed == 0) return;
  err << failed << " of " << frames_text(picture.rows.size()) << " failed and " << (failed == 1 ? "was" : "were")
      << " not drawn (the connector sends nothing for them):\n";
  for (const auto& reason : reasons) err << "  " << effects::render_error_line(reason) << '\n';
}

// Turns flat bytes into one [r, g, b] array per LED. Testing i + 2 against the size skips an
// incomplete last triple, and an empty span gives an empty array without the unsigned size
// wrapping.
Json rgb_json(std::span<const std::uint8_t> bytes) {
  Json leds = Json::array();
  for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) leds.push_back(Json::array({bytes[i], bytes[i + 1], bytes[i + 2]}));
  return leds;
}

// A file format wins over the terminal, and hex is what remains when neither is asked for. The
// description goes to err so that out carries nothing but the picture; in hex form it is not
// printed at all. `label` matters to the terminal alone and `frame_seconds` to the GIF alone. An
// exception from a file writer passes through to the caller, and the failure report is then not
// reached.
void show(const Picture& picture, const PictureOutput& output, std::ostream& out, std::ostream& err,
          const std::function<std::string(std::size_t)>& label, const std::string& what, double frame_seconds) {
  if (output.format == FileFormat::png) {
    PngFacts facts = write_png(output.path, picture, output.scale);
    err << "wrote " << output.path << ": " << what << ", " << facts.width << " x " << facts.height << " px\n";
  } else if (output.format == FileFormat::gif) {
    GifFacts facts = write_gif(output.path, picture, output.scale, frame_seconds);
    // Hundredths of a second times ten are milliseconds, so this is the delay as the GIF counts
    // it, not the exact one asked for: 5 hundredths print as 50 ms.
    err << "wrote " << output.path << ": " << what << ", an animation of " << facts.width << " x " << facts.height
        << " px, " << gif_delay_cs(frame_seconds) * 10 << " ms a frame"
        << (facts.exact ? "" : ", colours rounded to a 6x7x6 palette") << "\n";
  } else if (output.terminal) {
    print_terminal(out, picture, label);
    err << what << '\n';
  } else {
    print_hex(out, picture);
  }
  // Comes after the output whatever its kind, so failed rows are named for hex output as well.
  report_failures(picture, err);
}

// The lengths from 1 to this many LEDs are tried for list --json: the effects that cannot
// draw on a segment fail only on the shortest ones.
constexpr int PROBED_LEDS = 16;
// Counted in frames; failing_lengths() divides it back into seconds, which strip_frames() rounds
// to this same count.
constexpr int PROBED_FRAMES = 4 * FRAMES_PER_SECOND;

// Lengths on which some Frame of the first 4 s fails, so nothing is sent.
Json failing_lengths(int id) {
  Json lengths = Json::array();
  for (int leds = 1; leds <= PROBED_LEDS; ++leds) {
    // Colour and brightness stay at the defaults of StripArgs, so a failure that depends on either
    // would not show up here.
    StripArgs args{{.id = id, .leds = leds}, static_cast<double>(PROBED_FRAMES) / FRAMES_PER_SECOND};
    Picture picture = render_strip(args);
    if (std::any_of(picture.rows.begin(), picture.rows.end(), [](const PictureRow& r) { return r.failed(); }))
      lengths.push_back(leds);
  }
  return lengths;
}

}  // namespace

// The last extension decides, in either case: "a.gif.PNG" is a PNG. A file named just ".png" has
// no extension by the rules of std::filesystem and is refused.
FileFormat format_of_path(std::string_view option, const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  // tolower() is undefined for negative values, which a plain char may hold for non-ASCII bytes,
  // hence the step through unsigned char.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".png") return FileFormat::png;
  if (ext == ".gif") return FileFormat::gif;
  throw UsageError(std::string(option) + " must name a .png file (the space-time picture) or a .gif file (the animation), got '" +
                   path + "'");
}

// The JSON form is far slower than the table: failing_lengths() renders PROBED_LEDS whole strips
// for each effect.
int run_list(std::ostream& out, bool json) {
  if (json) {
    Json list = Json::array();
    for (const auto& e : effects::catalogue())
      list.push_back(Json{{"id", e.id}, {"name", std::string(e.name)}, {"uses_color", e.uses_color},
                          {"no_frame_at_leds", failing_lengths(e.id)}});
    out << list.dump() << '\n';
    return 0;
  }
  char line[96];
  std::snprintf(line, sizeof line, "%3s  %-24s %s\n", "id", "name", "colour");
  out << line;
  for (const auto& e : effects::catalogue()) {
    // The name is a string_view and need not end in a zero byte, so its length is passed as the
    // precision. A name over 24 characters is not cut to the column but pushes the last one to the
    // right.
    std::snprintf(line, sizeof line, "%3d  %-24.*s %s\n", e.id, static_cast<int>(e.name.size()), e.name.data(),
                  e.uses_color ? "yes" : "no");
    out << line;
  }
  return 0;
}

// Rendering ends before anything is written, so when it throws, out stays empty and the reason
// goes to err with a return value of 1.
int run_frame(const FrameArgs& args, std::ostream& out, std::ostream& err) {
  effects::Random rng;
  try {
    effects::Frame frame = effects::render_effect(args.id, args.leds, args.color, args.brightness, args.time, rng);
    if (args.json)
      out << Json{{"id", args.id}, {"leds", args.leds}, {"time", args.time}, {"rgb", rgb_json(frame.bytes())}}.dump() << '\n';
    else
      out << hex_of(frame.bytes()) << '\n';
    return 0;
  } catch (const std::exception& e) {
    err << effects::render_error_line(e.what()) << '\n';
    return 1;
  }
}

// A frame that throws still gets a row, with no bytes and the reason in `failure`, so row r always
// stands for the time r / FRAMES_PER_SECOND. Callers with user-given sizes must call check_size()
// or check_picture() first.
Picture render_strip(const StripArgs& args) {
  const std::int64_t frames = strip_frames(args.seconds);
  Picture picture;
  picture.leds = args.leds;
  picture.rows.reserve(static_cast<std::size_t>(frames));
  // One generator for the whole strip: its state carries on from row to row, as it does in the
  // live commands.
  effects::Random rng;
  for (std::int64_t r = 0; r < frames; ++r) {
    PictureRow row;
    try {
      // Worked out from the row number rather than added up, so rounding errors do not build up
      // over a long strip.
      double t = static_cast<double>(r) / FRAMES_PER_SECOND;
      row.rgb = effects::render_effect(args.id, args.leds, args.color, args.brightness, t, rng).take();
    } catch (const std::exception& e) {
      row.failure = e.what();
    }
    picture.rows.push_back(std::move(row));
  }
  return picture;
}

// Failed frames do not change the result: show() names them and the return value is still 0.
int run_strip(const StripArgs& args, const PictureOutput& output, std::ostream& out, std::ostream& err) {
  check_size(strip_frames(args.seconds), args.leds, output);
  Picture picture = render_strip(args);
  // The time given is that of the last row, not the end of the strip: 80 rows at 20 a second run
  // from 0 to 3.95 s. strip_frames() gives at least one row, so the subtraction cannot wrap.
  std::string what = "effect " + effect_label(args.id) + ", " + frames_text(picture.rows.size()) + " of " +
                     std::to_string(args.leds) + " LEDs, 0 to " +
                     fixed(static_cast<double>(picture.rows.size() - 1) / FRAMES_PER_SECOND, 2) + " s";
  show(picture, output, out, err, [](std::size_t r) { return fixed(static_cast<double>(r) / FRAMES_PER_SECOND, 2) + "s "; },
       what, 1.0 / FRAMES_PER_SECOND);
  return 0;
}

// The rows are the steps of the drop animation followed by the finished bar. Unlike in
// render_strip(), an exception while building a frame is not kept in its row but ends the command.
int run_bar(const BarArgs& args, const PictureOutput& output, std::ostream& out, std::ostream& err) {
  std::int64_t length = args.leds;
  std::int64_t lit = games::compute_lit_count(Json(args.current), Json(args.target), Json(length));
  // Counted before anything is drawn: the animation grows with the square of the gain.
  const std::int64_t drop_frames = games::bar_step_count(length, args.last, lit, true) - 1;
  check_size(drop_frames + 1, args.leds, output);

  Picture picture;
  picture.leds = args.leds;
  Json brightness(args.brightness);
  games::for_each_bar_step(length, args.last, lit, true, [&](const games::BarStep& step) {
    games::Frame frame = games::build_ddp_data(length, step.lit, args.gradient, brightness, step.moving);
    // The reordering comes last, so a row holds bytes in the order they are sent. With an order
    // other than RGB, a picture of it shows swapped colours, which the description mentions.
    games::apply_color_order(args.color_order, frame);
    picture.rows.push_back(PictureRow{std::move(frame), {}});
    return true;
  });

  double delay = games::compute_drop_delay(length);
  std::string what = frames_text(picture.rows.size()) + ": ";
  // With no drop frames there is no pace to state, so the text goes straight to the bar.
  if (drop_frames > 0) {
    what += "the drop animation, " + frames_text(static_cast<std::size_t>(drop_frames)) + " " +
            duration_text(delay * 1000) + " apart, then ";
  }
  what += "the bar with " + std::to_string(lit) + " of " + std::to_string(length) + " LEDs lit";
  // Counts just the pauses between frames, hence "at least": 30 drop frames 0.02 s apart give 600
  // ms.
  if (drop_frames > 0) what += "; at least " + duration_text(static_cast<double>(drop_frames) * delay * 1000);
  if (args.color_order != "RGB") what += "; bytes in " + args.color_order + " order, as sent";
  // A file format takes precedence, and --json is then ignored. Here the description is not
  // printed, as its facts are fields of the object.
  if (output.json && output.format == FileFormat::none) {
    Json frames = Json::array();
    for (const PictureRow& row : picture.rows) frames.push_back(rgb_json(row.rgb));
    out << Json{{"leds", args.leds}, {"lit", lit}, {"drop_frames", drop_frames}, {"drop_delay", delay},
                {"color_order", args.color_order}, {"frames", frames}}.dump()
        << '\n';
    return 0;
  }
  // The drop animation's own pace, but never faster than a GIF viewer plays.
  show(picture, output, out, err, [](std::size_t r) {
    // Ample room: the longest 64-bit number has 20 digits, and the space and the closing zero make
    // 22 characters.
    char label[32];
    std::snprintf(label, sizeof label, "%6zu ", r);
    return std::string(label);
  }, what, drop_frames > 0 ? delay : 1.0 / FRAMES_PER_SECOND);
  return 0;
}

namespace {

// The sizes of one kind of file the gallery wrote, for its closing line.
struct SizeTally {
  std::vector<std::uintmax_t> sizes;
  std::uintmax_t largest = 0;
  std::string largest_name;

  // A file whose size cannot be read is left out, so the count in the summary is that of the files
  // measured, which may be lower than the number written.
  void add(const std::filesystem::path& path) {
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return;
    sizes.push_back(size);
    if (size > largest) {
      largest = size;
      largest_name = path.filename().string();
    }
  }
  std::uintmax_t total() const {
    std::uintmax_t sum = 0;
    for (auto s : sizes) sum += s;
    return sum;
  }
  // Not const, because nth_element reorders `sizes`; nothing else here depends on their order.
  // With an even count it takes the upper of the two middle values: of 1, 2, 3 and 4 it returns 3.
  std::uintmax_t median() {
    if (sizes.empty()) return 0;
    auto middle = sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2);
    std::nth_element(sizes.begin(), middle, sizes.end());
    return *middle;
  }
  std::string summary(const std::string& what) {
    return std::to_string(sizes.size()) + " " + what + ", " + kilobytes(total()) + " (median " + kilobytes(median()) +
           ", largest " + largest_name + " " + kilobytes(largest) + ")";
  }
};

std::string color_text(RgbColor c) {
  return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

// Builds one running sentence whose joints depend on which formats are present. The 20 frames a
// second and the 50 ms are written out as text, so they must be changed by hand if
// FRAMES_PER_SECOND ever is.
std::string gallery_intro(const GalleryArgs& args, bool pictures, bool animations) {
  std::ostringstream text;
  text << "# Effects gallery\n\n"
       << "Each effect as the connector draws it on a " << args.leds << "-LED segment, for the first "
       << number(args.seconds) << " s";
  if (pictures)
    text << ". The picture shows LED 0 at the left, one row per frame, 20 frames a second, time running downwards";
  if (animations)
    text << (pictures ? "; the" : ". The") << " animation plays those frames, 50 ms apart, round LEDs on a dark background, "
         << "looping (colours rounded to a 6x7x6 palette when an effect has more than 255)";
  text << ". The colour effects use the colour " << color_text(args.color) << "; every effect is at brightness "
       << effects::DEFAULT_EFFECT_BRIGHTNESS << ", as the connector always draws them. Effects that draw at random look "
       << "different on every run.\n\n"
       << "Made with `" << args.command << "`.\n\n";
  return text.str();
}

// Redraws one line in place: the carriage return goes back to its start and the escape sequence
// clears what a longer name left behind. It leaves no newline, so whoever prints next has to start
// a new line.
void progress(const GalleryArgs& args, std::ostream& err, int n, int count, std::string_view name) {
  if (!args.terminal) return;
  constexpr int WIDTH = 30;
  // Whole blocks, rounded down: 50 of 100 fills 15 of the 30. `count` must not be zero, which
  // holds because the caller is looping over that many effects.
  int done = n * WIDTH / count;
  err << "\r[" << std::string(static_cast<std::size_t>(done), '#') << std::string(static_cast<std::size_t>(WIDTH - done), '.')
      << "] " << n << "/" << count << ' ' << name << "\x1b[K" << std::flush;
}

// Rounded up, so that "at most" stays true.
std::string megabytes_at_most(std::uintmax_t bytes) {
  // Tenths of a megabyte, rounded up by adding one less than the divisor: 1 byte gives "0.1 MB",
  // while exactly 1048576 bytes still give "1.0 MB".
  const std::uintmax_t tenths = (bytes * 10 + 1024 * 1024 - 1) / (1024 * 1024);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

std::string files_text(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Whether the index.md in `dir` starts with the gallery's mark. A link, a device or a pipe is
// none of the gallery's: it is not even opened in a way that could wait.
bool made_by_gallery(const std::filesystem::path& index) {
  int fd = ::open(index.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::string head(GALLERY_MARK.size(), '\0');
  std::size_t got = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // read() may return fewer bytes than asked for, so it is repeated until the mark's length is
    // reached. A shorter file or a read error leaves `got` too small, and the folder counts as not
    // the gallery's.
    while (got < head.size()) {
      ssize_t n = ::read(fd, head.data() + got, head.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return got == head.size() && head == GALLERY_MARK;
}

// Why the gallery may not write into `dir`, or nothing when it may: the folder is missing,
// empty, or one the gallery made.
std::optional<std::string> gallery_folder_refusal(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;  // made, or not a folder: creating it says why
  const fs::path index = dir / "index.md";
  // symlink_status() does not follow links, so a dangling link named index.md counts as present
  // and is then refused by made_by_gallery() instead of being taken for a missing index.
  if (fs::symlink_status(index, ec).type() != fs::file_type::not_found) {
    if (made_by_gallery(index)) return std::nullopt;
    return "its index.md was not made by velarix-effects gallery, which would replace it";
  }
  fs::directory_iterator entries(dir, ec);
  if (ec) return ec.message();
  // The iterator skips the "." and ".." entries, so one that is not at its end straight away means
  // the folder holds something.
  if (entries != fs::directory_iterator()) return "it holds other files and no index.md of velarix-effects gallery";
  return std::nullopt;
}

}  // namespace

// An upper bound from the dimensions alone, assuming nothing compresses. It has to grow along with
// anything added to the files or the index, or the limit and the "at most" shown to the user stop
// being true. The counts must be positive: the casts to unsigned would turn a negative one into a
// huge number.
std::uintmax_t gallery_bytes_at_most(const GalleryArgs& args) {
  const bool pictures = args.formats != GalleryFormats::gif, animations = args.formats != GalleryFormats::png;
  const std::uintmax_t frames = static_cast<std::uintmax_t>(strip_frames(args.seconds));
  const std::uintmax_t leds = static_cast<std::uintmax_t>(args.leds);
  std::uintmax_t per_effect = 0;
  if (pictures) {
    // Rows stored as they are: a filter byte and three bytes a pixel; deflate's stored blocks and
    // libpng's 8-KB chunks add well under 1/64; the header and palette under 4 KB.
    const std::uintmax_t width = leds * static_cast<std::uintmax_t>(args.scale);
    // For 10 LEDs at scale 4 a pixel row is 1 + 3 * 40 = 121 bytes; 80 frames make 320 such rows,
    // or 38720 bytes, and with the two allowances 43421.
    const std::uintmax_t rows = (1 + 3 * width) * frames * static_cast<std::uintmax_t>(args.scale);
    per_effect += rows + rows / 64 + 4096;
  }
  if (animations) {
    // LZW never spends more than one 12-bit code a pixel; the clear codes and the sub-blocks'
    // length bytes add under 1/64; each image's own blocks under 64 bytes.
    const std::uintmax_t pixels = leds * static_cast<std::uintmax_t>(args.gif_scale) * static_cast<std::uintmax_t>(args.gif_scale);
    // Twelve bits are 3/2 bytes. For 10 LEDs at scale 8 an image has 640 pixels and takes at most
    // 960 + 10 + 64 = 1034 bytes, so 80 frames take 82720, plus 4096.
    per_effect += frames * (pixels * 3 / 2 + pixels / 64 + 64) + 4096;
  }
  // The index: a line per effect, the intro and the command as typed.
  return per_effect * effects::catalogue().size() + effects::catalogue().size() * 256 + 4096 + args.command.size();
}

// Case is ignored, but the error quotes the text as it was typed.
GalleryFormats parse_gallery_formats(std::string_view text) {
  std::string f(text);
  for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (f == "both") return GalleryFormats::both;
  if (f == "png") return GalleryFormats::png;
  if (f == "gif") return GalleryFormats::gif;
  throw UsageError("--format must be png, gif or both, got '" + std::string(text) + "'");
}

// The steps run from harmless to lasting: limits are checked, the folder is judged, then it is
// created and marked, and the finished index is written last. The first file that cannot be
// written ends the run with 1 and leaves the earlier ones in place; the marked index lets the same
// command be run again over them.
int run_gallery(const GalleryArgs& args, std::ostream& err) {
  namespace fs = std::filesystem;
  auto started = std::chrono::steady_clock::now();
  const bool pictures = args.formats != GalleryFormats::gif, animations = args.formats != GalleryFormats::png;
  // Width and height both grow with the scale, so checking the larger one covers both formats. A
  // format that is not wanted counts as 1 and cannot raise it.
  check_picture(strip_frames(args.seconds), args.leds, std::max(pictures ? args.scale : 1, animations ? args.gif_scale : 1));
  const std::uintmax_t at_most = gallery_bytes_at_most(args);
  if (at_most > MAX_GALLERY_BYTES)
    throw UsageError("that gallery would be up to " + megabytes_at_most(at_most) + ", more than the " +
                     std::to_string(MAX_GALLERY_BYTES / (1024 * 1024)) +
                     " MB a gallery may take; use fewer LEDs, fewer seconds or one --format");
  if (auto refusal = gallery_folder_refusal(args.dir)) {
    err << "cannot write " << args.dir << ": " << *refusal << "; name a new or empty folder, or one the gallery made\n";
    return 1;
  }
  std::error_code ec;
  // A folder that already exists is no error here; a path that is an ordinary file is, and is
  // reported with the system's reason.
  fs::create_directories(args.dir, ec);
  if (ec) {
    err << "cannot create " << args.dir << ": " << ec.message() << '\n';
    return 1;
  }
  auto effects_list = effects::catalogue();
  const int count = static_cast<int>(effects_list.size());
  err << "writing " << (pictures ? files_text(effects_list.size(), "picture", "pictures") : std::string())
      << (pictures && animations ? " and " : "")
      << (animations ? files_text(effects_list.size(), "animation", "animations") : std::string()) << " to " << args.dir
      << ": at most " << megabytes_at_most(at_most) << '\n';

  const std::string index_path = (fs::path(args.dir) / "index.md").string();
  // Marked from the start: a run stopped part-way leaves a folder the same command may write
  // into again.
  if (!fs::exists(fs::symlink_status(index_path, ec))) {
    // Reached when there is no index yet. One that exists has already been found to carry the
    // mark, and its old table stays until the new one replaces it.
    const std::string unfinished = std::string(GALLERY_MARK) + "\n# Effects gallery\n\nNot finished yet: `" +
                                   args.command + "` writes the table of the effects here once it has drawn them.\n";
    try {
      write_file_replacing(index_path, [&](std::FILE* file, std::string&) {
        return std::fwrite(unfinished.data(), 1, unfinished.size(), file) == unfinished.size();
      });
    } catch (const std::exception& ex) {
      err << ex.what() << '\n';
      return 1;
    }
  }
  std::ostringstream table;
  SizeTally png_sizes, gif_sizes;
  for (int n = 0; n < count; ++n) {
    const auto& e = effects_list[static_cast<std::size_t>(n)];
    char stem[96];
    // Three digits keep the files in id order when sorted by name, as in "007_name.png". The stem
    // depends on nothing but the id and name, so a second run replaces the same files.
    std::snprintf(stem, sizeof stem, "%03d_%.*s", e.id, static_cast<int>(e.name.size()), e.name.data());
    progress(args, err, n, count, e.name);
    StripArgs strip{{.id = e.id, .leds = args.leds, .color = args.color}, args.seconds};
    // Drawn once for both formats, so the PNG and the GIF of a random effect show the same run.
    Picture picture = render_strip(strip);
    const fs::path png = fs::path(args.dir) / (std::string(stem) + ".png");
    const fs::path gif = fs::path(args.dir) / (std::string(stem) + ".gif");
    try {
      if (pictures) write_png(png.string(), picture, args.scale);
      if (animations) write_gif(gif.string(), picture, args.gif_scale, 1.0 / FRAMES_PER_SECOND);
    } catch (const std::exception& ex) {
      // Moves off the progress line, which would otherwise run into the message.
      if (args.terminal) err << '\n';
      err << ex.what() << '\n';
      return 1;
    }
    if (pictures) png_sizes.add(png);
    if (animations) gif_sizes.add(gif);
    // Failed frames do not stop the gallery; the effect's row in the table explains the checks
    // instead.
    bool failed = std::any_of(picture.rows.begin(), picture.rows.end(), [](const PictureRow& r) { return r.failed(); });
    table << "| " << e.id << " | `" << e.name << "` | " << (e.uses_color ? "yes" : "no") << " |";
    if (pictures) table << " ![" << e.name << "](" << png.filename().string() << ")";
    if (animations) table << " ![" << e.name << ", moving](" << gif.filename().string() << ")";
    table << (failed ? " (checks: frames that fail)" : "") << " |\n";
  }
  // Draws the full bar once the loop is over, as progress() is called before each effect and never
  // reaches the end. The 30 must match WIDTH there.
  if (args.terminal) err << "\r[" << std::string(30, '#') << "] " << count << "/" << count << "\x1b[K\n";

  // The mark has to be the very first bytes, because made_by_gallery() compares from the start of
  // the file; anything put before it would lock later runs out of the folder.
  const std::string text = std::string(GALLERY_MARK) + "\n" + gallery_intro(args, pictures, animations) + "| Id | Name | Colour | " +
                           (pictures && animations ? "Picture and animation" : pictures ? "Picture" : "Animation") +
                           " |\n|---|---|---|---|\n" + table.str();
  try {
    write_file_replacing(index_path, [&](std::FILE* file, std::string&) {
      return std::fwrite(text.data(), 1, text.size(), file) == text.size();
    });
  } catch (const std::exception& ex) {
    err << ex.what() << '\n';
    return 1;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // If the absolute path cannot be found, the message falls back to the folder as typed.
  fs::path where = fs::absolute(args.dir, ec);
  err << "wrote to " << (ec ? args.dir : where.lexically_normal().string()) << " in " << fixed(seconds, 1) << " s, "
      << kilobytes(png_sizes.total() + gif_sizes.total() + text.size()) << " in all:\n";
  if (pictures) err << "  " << png_sizes.summary("pictures (.png)") << '\n';
  if (animations) err << "  " << gif_sizes.summary("animations (.gif)") << '\n';
  err << "  index.md, the table of them all\n";
  return 0;
}

namespace {

// Ctrl+C and SIGTERM set `stop`. The signals are blocked in every thread and taken by this
// watcher, so the stop event (a mutex and a condition) is never touched from a handler.
class SignalWatcher {
 public:
  // The mask is set before the watcher thread starts, so that thread and those the caller starts
  // later inherit it. A thread already running would keep its own mask and could still be
  // interrupted by the signal, so construct this first.
  explicit SignalWatcher(StopEvent& stop) : stop_(stop) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    thread_ = std::thread([this] {
      // sigtimedwait() gives up after 100 ms, so the loop notices a stop set elsewhere within
      // about that time; a wait without limit would leave the destructor's join() hanging.
      const timespec tick{0, 100'000'000};
      while (!stop_.is_set()) {
        if (sigtimedwait(&set_, nullptr, &tick) > 0) {
          // Set before the event, so that a loop woken by the stop already sees signalled() as
          // true and says "Stopped" rather than "Done".
          signalled_ = true;
          stop_.set();
        }
      }
    });
  }
  // Setting the event ends the watcher's loop, and join() must follow before the members it uses
  // go away. The mask comes back last; a signal still pending then takes its usual effect. Since
  // masks belong to a thread, this must run on the thread that built the watcher.
  ~SignalWatcher() {
    stop_.set();
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  bool signalled() const { return signalled_; }

 private:
  // Held by reference, so the event must outlive the watcher.
  StopEvent& stop_;
  sigset_t set_{};
  sigset_t previous_{};
  // Atomic because the watcher thread writes it while the command's thread reads it.
  std::atomic<bool> signalled_{false};
  std::thread thread_;
};

}  // namespace

// Everything that can rule out playing is checked first: the address, the device's state, the
// segment and its bounds. A bad address is thrown as UsageError, while the other three are
// reported on err and return 1.
int run_play(const PlayArgs& args, int out_fd, int err_fd) {
  std::optional<devices::DeviceAddress> address;
  try {
    address = devices::device_address(args.device);
  } catch (const std::exception&) {
    throw UsageError("--device must be the device's address, such as 192.168.1.50 or http://wled.local, got '" +
                     args.device + "'");
  }
  const std::string& base = address->base_url();
  const std::string& host = address->host();
  if (host.empty()) throw UsageError("--device has no host name: '" + args.device + "'");

  // Declared first and so destroyed last: the watcher, the output buffers and the device are all
  // given this event.
  StopEvent stop;
  SignalWatcher signals(stop);  // before any thread starts, so all of them inherit the mask
  StoppableOutput out_buf(out_fd, stop), err_buf(err_fd, stop);
  std::ostream out(&out_buf), err(&err_buf);
  LabDevice device(err, stop);

  Json state;
  try {
    state = device.wled_state(*address);
  } catch (const std::exception& e) {
    err << "cannot read the state of " << base << ": " << e.what() << '\n';
    return 1;
  }
  Json segment;
  try {
    segment = devices::find_segment(state, Json(args.segment));
  } catch (const std::exception& e) {
    err << base << " answered a state whose segments cannot be read: " << e.what() << '\n';
    return 1;
  }
  if (segment.is_null()) {
    std::string known;
    if (state.is_object() && state.contains("seg") && state["seg"].is_array()) {
      for (std::size_t i = 0; i < state["seg"].size(); ++i) {
        const Json& s = state["seg"][i];
        // A segment without an id is listed by its position: one with id 0 followed by one with
        // none reads "0, 1".
        known += (known.empty() ? "" : ", ") + (s.is_object() && s.contains("id") ? s["id"].dump() : std::to_string(i));
      }
    }
    err << base << " has no segment " << args.segment << " (its segments: " << (known.empty() ? "none" : known) << ")\n";
    return 1;
  }
  devices::SegmentBounds bounds;
  try {
    bounds = devices::segment_bounds(segment);
  } catch (const std::exception& e) {
    err << "segment " << args.segment << " of " << base << " has bounds that cannot be read: " << e.what() << '\n';
    return 1;
  }
  const std::int64_t start = bounds.start, seg_stop = bounds.stop;
  // Has to come before the announcement below, where the last LED is the exclusive stop minus one:
  // bounds of 0 and 30 print as 0 to 29.
  if (bounds.length == 0) {
    err << "segment " << args.segment << " of " << base << " has no LEDs\n";
    return 1;
  }

  out << "Playing effect " << effect_label(args.id) << " on " << base << ", segment " << args.segment << " (LEDs "
      << start << " to " << seg_stop - 1 << "), by DDP to " << host << ":" << devices::DDP_PORT_DEFAULT
      << ", up to 20 frames a second; "
      << (args.seconds ? "for " + number(*args.seconds) + " s." : std::string("Ctrl+C stops.")) << '\n'
      << std::flush;

  std::optional<TerminalStrip> preview;
  if (args.preview) {
    preview.emplace(out, terminal_color_depth(), terminal_columns(out_fd));
    // The callback refers to the local `preview`, so frames may be sent only while it exists; the
    // passes all run in the loop below.
    device.set_preview([&preview](std::span<const std::uint8_t> rgb) { preview->draw(rgb); });
  }

  effects::EffectEntry entry;
  entry.effect = args.id;
  entry.color = args.color;
  entry.brightness = effects::DEFAULT_EFFECT_BRIGHTNESS;
  // Taken from the device's clock, the same one that is passed to every pass and compared with the
  // deadline; times from another clock could not be mixed in.
  entry.start_time = device.clock().now();
  const effects::SegmentEntries entries{{args.segment, entry}};
  // Without --seconds the deadline is infinite, so the time left never runs out and the shorter
  // wait below is always the normal pause.
  const double deadline = args.seconds ? entry.start_time + *args.seconds : INFINITY;
  effects::Random rng;
  // The render loop's own pass: read the state, find the segment, draw, send; then its pause.
  while (!stop.is_set()) {
    effects::render_device_pass(device, device.log_sink(), *address, entries, device.clock().now(), rng);
    // Measured after the pass, so at least one pass is made however short the time. The last pause
    // is cut to what is left: with 0.02 s to go it waits no longer than that.
    double left = deadline - device.clock().now();
    if (left <= 0) break;
    stop.wait_for(std::min(effects::EFFECTS_PAUSE_SEC, left));
  }
  // The preview is closed and the log flushed first, so that the closing text comes after both.
  if (preview) preview->finish();
  device.flush_log();
  double ran = device.clock().now() - entry.start_time;
  out << (signals.signalled() ? "Stopped" : "Done") << " after " << fixed(ran, 1) << " s: " << device.frames_sent()
      << " frames sent. Nothing was restored: the segment keeps the last frame until the device takes it back "
      << "or the server restores it.\n";
  // Single failed passes do not end the loop, but a run in which nothing was ever sent counts as a
  // failure.
  if (device.frames_sent() == 0) {
    err << "no frame could be sent\n";
    return 1;
  }
  return 0;
}

namespace {

// Failed Frames by reason, in the order the reasons first came, rather than each Frame: a
// renderer that fails does so twenty times a second, and a watch may run for days. The
// renderers' reasons are a handful of fixed texts; a few more would still be told apart.
class FailureTally {
 public:
  // The first MAX_REASONS distinct texts get a count each, and any new text after that goes into
  // one shared count. Memory stays bounded however long the watch, and the counts still add up to
  // `total_`.
  void add(const std::string& reason) {
    ++total_;
    for (auto& [text, count] : reasons_) {
      if (text == reason) {
        ++count;
        return;
      }
    }
    if (reasons_.size() < MAX_REASONS)
      reasons_.emplace_back(reason, 1);
    else
      ++others_;
  }
  // `frames` must include the failed ones, as it is the whole that `total_` is a part of. Nothing
  // is printed when nothing failed.
  void report(std::int64_t frames, std::ostream& err) const {
    if (total_ == 0) return;
    err << total_ << " of " << frames_text(static_cast<std::size_t>(frames))
        << " failed (the connector sends nothing for them):\n";
    for (const auto& [text, count] : reasons_)
      err << "  " << effects::render_error_line(text) << " (" << frames_text(static_cast<std::size_t>(count)) << ")\n";
    if (others_ > 0) err << "  other reasons (" << frames_text(static_cast<std::size_t>(others_)) << ")\n";
  }

 private:
  static constexpr std::size_t MAX_REASONS = 16;
  std::vector<std::pair<std::string, std::int64_t>> reasons_;
  std::int64_t total_ = 0;
  std::int64_t others_ = 0;
};

}  // namespace

// Draws with no device involved. A failed frame is tallied and the loop goes on; the totals are
// reported once at the end, and failed frames alone leave the return value at 0.
int run_watch(const WatchArgs& args, int out_fd, int err_fd) {
  StopEvent stop;
  SignalWatcher signals(stop);
  StoppableOutput out_buf(out_fd, stop), err_buf(err_fd, stop);
  std::ostream out(&out_buf), err(&err_buf);
  // Colour blocks drawn in place make sense on a terminal only; a pipe or a file gets the lines
  // a script reads, alone on standard output.
  const bool terminal = isatty(out_fd) != 0;
  std::ostream& said = terminal ? out : err;
  said << "Effect " << effect_label(args.id) << " on " << args.leds << " LEDs, 20 frames a second; "
       << (args.seconds ? "for " + number(*args.seconds) + " s." : std::string("Ctrl+C stops.")) << '\n'
       << std::flush;
  FailureTally failures;
  std::int64_t frames = 0;
  {
    // This inner scope ends the strip before the closing lines are written to the same stream.
    std::optional<TerminalStrip> strip;
    if (terminal) strip.emplace(out, terminal_color_depth(), terminal_columns(out_fd));
    effects::Random rng;
    const auto started = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    const double deadline = args.seconds ? *args.seconds : INFINITY;
    // Also ends once the output has given up, since further frames would have nowhere to go.
    while (!stop.is_set() && !out_buf.gave_up()) {
      try {
        effects::Frame frame = effects::render_effect(args.id, args.leds, args.color, args.brightness, elapsed(), rng);
        if (strip)
          strip->draw(frame.bytes());
        else
          out << hex_of(frame.bytes()) << '\n' << std::flush;
      } catch (const std::exception& e) {
        // A failed frame still produces its output, a strip marked as failed or one line with the
        // reason, so a script reading the lines gets one per frame.
        if (strip)
          strip->draw_failed(args.leds);
        else
          out << effects::render_error_line(e.what()) << '\n' << std::flush;
        failures.add(e.what());
      }
      // Counts drawn and failed frames alike, which is what the failure report needs as its total.
      ++frames;
      double left = deadline - elapsed();
      if (left <= 0) break;
      stop.wait_for(std::min(effects::EFFECTS_PAUSE_SEC, left));
    }
  }
  said << (signals.signalled() ? "Stopped" : "Done") << ": " << frames_text(static_cast<std::size_t>(frames))
       << " drawn.\n" << std::flush;
  failures.report(frames, err);
  err << std::flush;
  // Giving up without a reason is treated as a normal end and returns 0; with a reason, the
  // message goes to err, as standard output can no longer carry it.
  if (out_buf.gave_up() && !out_buf.failure().empty()) {
    err << "cannot write to standard output: " << out_buf.failure() << '\n' << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace velarix::tools
