// velarix-effects: the effects lab. Shows and tries the connector's effects and its game bar
// without a server: as hex, as pictures, or streamed to a real WLED controller.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <string>
#include <iostream>

#include "tools/animation.hpp"
#include "tools/lab_commands.hpp"
#include "tools/lab_options.hpp"

namespace {

using namespace velarix::tools;

// One option's raw text together with its CLI11 handle. given() tells an option that was typed
// from one left out, so main overwrites a field of the argument structs only when the user gave a
// value, and their defaults stand otherwise.
struct Text {
  std::string value;
  CLI::Option* option = nullptr;
  bool given() const { return option && option->count() > 0; }
};

// CLI11 keeps a reference to text.value and fills it during parse, so the Text must stay alive and
// in place until then. Values are taken as plain text, which leaves number reading and its error
// messages to the parse functions. The returned option lets the caller chain required().
CLI::Option* add(CLI::App* app, const std::string& name, Text& text, const std::string& type, const std::string& help) {
  text.option = app->add_option(name, text.value, help)->type_name(type);
  return text.option;
}

// These help texts are shared by several subcommands. They spell out defaults that the code takes
// from constants, such as DEFAULT_SCALE for the 6 in SCALE_HELP, so a changed constant needs its
// text changed too.
constexpr const char* COLOR_HELP = "colour text such as '#22c55e' (default: #22c55e, the connector's own default)";
constexpr const char* BRIGHTNESS_HELP = "0 to 255 (default: 128, what the connector always draws with)";
constexpr const char* OUT_HELP =
    "file to write: NAME.png the picture, NAME.gif the animation (one frame per 50 ms, round LEDs); without it, "
    "colour blocks on a terminal or one hex line per frame into a pipe";
constexpr const char* SCALE_HELP = "pixels per LED side in the file (default: 6 in a PNG, 8 in a GIF)";
constexpr const char* ID_HELP = "effect id (0 to 124; above 124 draws as Solid, as the connector does) or name, such as "
                                "rainbow or 'theater chase'";

// Gathers where a picture goes from --out, --scale and the state of standard output. Throws
// UsageError for a refused file name or scale, before anything is drawn.
PictureOutput picture_output(const Text& out, const Text& scale, bool json) {
  PictureOutput output;
  output.path = out.value;
  if (out.given()) output.format = format_of_path("--out", out.value);
  // The scale is settled in steps, the later one winning: DEFAULT_SCALE from the struct, then the
  // GIF default, then --scale. So "--out a.gif --scale 3" gives 3; reading --scale first would let
  // the GIF default overwrite it.
  if (output.format == FileFormat::gif) output.scale = DEFAULT_GIF_SCALE;
  if (scale.given()) output.scale = parse_scale(scale.value);
  output.terminal = isatty(STDOUT_FILENO) != 0;
  output.json = json;
  return output;
}

// The note about an id above 124 goes to standard error, so standard output holds only the frames
// even when it is piped. The id itself is returned unchanged, not turned into 0.
int effect_id(const Text& text) {
  std::string note;
  int id = parse_effect_id(text.value, &note);
  if (!note.empty()) std::cerr << "velarix-effects: " << note << '\n';
  return id;
}

// The command line as typed, quoted where a shell would need it, for the gallery's index.
std::string command_line(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    // An argument is left bare only if every character is on this list. '#' is not, so a colour
    // such as #22c55e gets quotes and a shell does not take it for a comment. An empty argument is
    // quoted as well, or it would vanish from the line.
    bool plain = !arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                       "_-./=:,+@%") == std::string::npos;
    if (!plain) {
      std::string quoted = "'";
      // Inside single quotes a shell has no escape, so each quote in the text closes the quoting,
      // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
      for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      arg = quoted + "'";
    }
    line += (i ? " " : "") + arg;
  }
  return line;
}

}  // namespace

// Works in three stages: declare every subcommand with its options, parse the line into the Text
// and bool variables, then build the argument struct of the chosen subcommand and run it. The
// variables are bound by reference, so they are declared at this level and live through all three
// stages. Status 2 means bad usage, 1 any other exception, and otherwise the subcommand's own
// result is returned.
int main(int argc, char** argv) {
  CLI::App app{"The Velarix connector's 125 effects and its game bar, drawn without a server.", "velarix-effects"};
  // No subcommand at all is allowed here, so that the case can be answered below with the help
  // text; two at once are a parse error.
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", std::string("velarix-effects ") + VELARIX_VERSION);

  CLI::App* list = app.add_subcommand("list", "Table of the 125 effects: id, name, whether it uses the colour.");
  bool l_json = false;
  list->add_flag("--json", l_json,
                 "one JSON array: id, name, uses_color and no_frame_at_leds (the lengths from 1 to 16 LEDs on which "
                 "some frame of the first 4 s fails, so nothing is sent)");

  // The prefix of each variable is the first letter of its subcommand, which keeps options of the
  // same name, such as --leds, apart.
  Text f_id, f_leds, f_time, f_color, f_bri;
  CLI::App* frame = app.add_subcommand(
      "frame",
      "One frame of an effect, exactly as the connector's render loop draws it, as one line of lowercase hex "
      "(3 bytes per LED: red, green, blue). A frame that fails prints the connector's log line "
      "'Error renderizando efecto: <reason>' and ends with status 1.");
  add(frame, "ID", f_id, "", ID_HELP)->required();
  add(frame, "--leds", f_leds, "L", "segment length in LEDs")->required();
  add(frame, "--time", f_time, "T", "seconds since the effect started (default: 0)");
  bool f_json = false;
  frame->add_flag("--json", f_json, "one JSON object: {\"id\",\"leds\",\"time\",\"rgb\":[[r,g,b],...]}");
  add(frame, "--color", f_color, "#RRGGBB", COLOR_HELP);
  add(frame, "--brightness", f_bri, "B", BRIGHTNESS_HELP);

  Text s_id, s_leds, s_seconds, s_color, s_bri, s_out, s_scale;
  CLI::App* strip = app.add_subcommand(
      "strip", "A space-time picture of an effect: one row per 50-ms frame (row r is the frame at r/20 s), LED i in "
               "column i.");
  add(strip, "ID", s_id, "", ID_HELP)->required();
  add(strip, "--leds", s_leds, "L", "segment length in LEDs")->required();
  add(strip, "--seconds", s_seconds, "S", "how long to draw (default: 3)");
  add(strip, "--color", s_color, "#RRGGBB", COLOR_HELP);
  add(strip, "--brightness", s_bri, "B", BRIGHTNESS_HELP);
  add(strip, "--out", s_out, "FILE", OUT_HELP);
  add(strip, "--scale", s_scale, "PX", SCALE_HELP);
  strip->footer(
      "A frame that fails (as Scan does on 2 LEDs) is drawn as a row of fine magenta-and-black checks in the PNG, "
      "a row of magenta 'xx' on a terminal, and the line 'Error renderizando efecto: <reason>' in hex output; the "
      "reasons are listed after the picture.");

  Text b_leds, b_current, b_target, b_last, b_gradient, b_bri, b_order, b_out, b_scale;
  CLI::App* bar = app.add_subcommand(
      "bar", "The game bar as the counter and tap games send it: the drop animation of the LEDs gained above --last, "
             "then the final bar; one row per frame sent.");
  add(bar, "--leds", b_leds, "L", "segment length in LEDs")->required();
  add(bar, "--current", b_current, "C", "the count so far (diamonds, likes)")->required();
  add(bar, "--target", b_target, "T", "the goal; below 1 counts as 1, 0 lights nothing")->required();
  // Optional values state their default in the help text only; the value used comes from the field
  // in BarArgs. The two have to be changed together.
  add(bar, "--last", b_last, "N", "LEDs lit before (default: 0); only LEDs above it fall");
  add(bar, "--gradient", b_gradient, "#RRGGBB,...", "colour texts separated by commas, from the far end's colour to LED 0's (default: "
                                     "#22c55e,#f59e0b,#ef4444)");
  add(bar, "--brightness", b_bri, "B", BRIGHTNESS_HELP);
  add(bar, "--color-order", b_order, "O", "the strip's colour order, such as GRB, or AUTO (default: RGB); the picture "
                                     "shows the bytes as sent");
  add(bar, "--out", b_out, "FILE", OUT_HELP);
  add(bar, "--scale", b_scale, "PX", SCALE_HELP);
  bool b_json = false;
  bar->add_flag("--json", b_json,
                "one JSON object: leds, lit, drop_frames, drop_delay (seconds), color_order and frames, each a list of "
                "[r,g,b] as sent");

  Text g_out, g_leds, g_color, g_seconds, g_format;
  // There is no --scale here: the picture and GIF scales stay at the values GalleryArgs sets, 4
  // and 8.
  CLI::App* gallery = app.add_subcommand(
      "gallery", "Per effect a picture and a looping animation (3 s on 60 LEDs), and an index.md, as in docs/gallery.");
  add(gallery, "--out", g_out, "DIR",
      "folder to write to: a new or empty one (created when missing), or one an earlier gallery wrote")
      ->required();
  add(gallery, "--leds", g_leds, "L", "segment length in LEDs (default: 60)");
  add(gallery, "--color", g_color, "#RRGGBB", COLOR_HELP);
  add(gallery, "--seconds", g_seconds, "S", "how long each effect is drawn (default: 3)");
  add(gallery, "--format", g_format, "png|gif|both", "which files to write (default: both)");
  // The limit is worked out from the constant the gallery is checked against, so the text follows
  // it: 1024 MB at present.
  gallery->footer("Says first how much it may write at most, as if nothing compressed, and refuses more than " +
                  std::to_string(MAX_GALLERY_BYTES / (1024 * 1024)) + " MB.");

  Text p_id, p_device, p_segment, p_color, p_seconds;
  // Unlike watch, play has no --brightness, and PlayArgs has no field for one.
  CLI::App* play = app.add_subcommand(
      "play", "Stream an effect to a real WLED controller by DDP, as the connector's render loop does: the device "
              "state read, the segment looked up, up to 20 frames a second. Stops on Ctrl+C or after --seconds, "
              "and restores nothing.");
  add(play, "ID", p_id, "", ID_HELP)->required();
  add(play, "--device", p_device, "URL", "the controller's address, such as 192.168.1.50 or http://wled.local")->required();
  add(play, "--segment", p_segment, "N", "segment id")->required();
  add(play, "--color", p_color, "#RRGGBB", COLOR_HELP);
  add(play, "--seconds", p_seconds, "S", "stop after this long (default: until Ctrl+C)");
  bool p_preview = false;
  play->add_flag("--preview", p_preview, "draw each frame sent on the terminal too, in place");

  Text w_id, w_leds, w_color, w_bri, w_seconds;
  CLI::App* watch = app.add_subcommand(
      "watch", "An effect live on the terminal, no device needed: the LED row in colour blocks, redrawn in place 20 "
               "times a second, until Ctrl+C or --seconds. 24-bit colour when COLORTERM says the terminal has it, "
               "else 256 colours. Into a pipe or a file, one hex line per frame, as strip prints.");
  add(watch, "ID", w_id, "", ID_HELP)->required();
  // Optional here, while frame, strip and bar require it. EffectArgs would give 1 LED, so the
  // default of 60 is set where the arguments are built.
  add(watch, "--leds", w_leds, "L", "segment length in LEDs (default: 60)");
  add(watch, "--color", w_color, "#RRGGBB", COLOR_HELP);
  add(watch, "--brightness", w_bri, "B", BRIGHTNESS_HELP);
  add(watch, "--seconds", w_seconds, "S", "stop after this long (default: until Ctrl+C)");

  try {
    // Checks the shape of the line only: known options, required ones present, values where they
    // belong. Whether a value is a valid number or colour is found out in the second try block.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version by throwing too, with exit code 0; app.exit prints the
    // text and returns that code.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    std::cerr << "velarix-effects: " << e.what() << '\n';
    // CLI11 has exit codes of its own for its errors. They are replaced by the one status for bad
    // usage, the same as for a UsageError.
    return EXIT_USAGE;
  }

  try {
    if (app.get_subcommands().empty()) {
      // The help goes to standard error because a call without a subcommand counts as bad usage,
      // so a pipe on standard output receives nothing.
      std::cerr << app.help();
      return EXIT_USAGE;
    }
    // A subcommand pointer, dereferenced, tests true if it was on the command line. At most one
    // can be, so the order of these branches doesn't matter.
    if (*list) return run_list(std::cout, l_json);
    if (*frame) {
      FrameArgs a;
      // Values are read in the order written here, and the first bad one throws. With both a bad
      // ID and a bad --leds, only the ID is reported.
      a.id = effect_id(f_id);
      a.leds = parse_leds("--leds", f_leds.value);
      // Any finite time passes, negative ones included; without the option FrameArgs keeps 0.
      if (f_time.given()) a.time = parse_time("--time", f_time.value);
      a.json = f_json;
      if (f_color.given()) a.color = parse_color("--color", f_color.value);
      if (f_bri.given()) a.brightness = parse_brightness(f_bri.value);
      return run_frame(a, std::cout, std::cerr);
    }
    if (*strip) {
      StripArgs a;
      a.id = effect_id(s_id);
      a.leds = parse_leds("--leds", s_leds.value);
      // The upper limit bounds the work: at 20 frames a second, 600 s comes to 12,000 rows.
      if (s_seconds.given()) a.seconds = parse_duration("--seconds", s_seconds.value, MAX_STRIP_SECONDS);
      if (s_color.given()) a.color = parse_color("--color", s_color.value);
      if (s_bri.given()) a.brightness = parse_brightness(s_bri.value);
      // strip has no --json flag, hence the fixed false.
      return run_strip(a, picture_output(s_out, s_scale, false), std::cout, std::cerr);
    }
    if (*bar) {
      BarArgs a;
      a.leds = parse_leds("--leds", b_leds.value);
      // The count and the goal are read as reals, so fractions and negative numbers get past this
      // point; only text that is no finite number is refused.
      a.current = parse_real("--current", b_current.value);
      a.target = parse_real("--target", b_target.value);
      if (b_last.given()) a.last = parse_integer("--last", b_last.value, 0, 1'000'000'000);
      // An empty --gradient gives null, which is also what the field holds without the option, so
      // both mean the default gradient.
      if (b_gradient.given()) a.gradient = parse_gradient(b_gradient.value);
      if (b_bri.given()) a.brightness = parse_brightness(b_bri.value);
      if (b_order.given()) a.color_order = parse_color_order(b_order.value);
      // picture_output runs before run_bar, so a bad --out or --scale ends the program before the
      // bar is started.
      return run_bar(a, picture_output(b_out, b_scale, b_json), std::cout, std::cerr);
    }
    if (*gallery) {
      GalleryArgs a;
      a.dir = g_out.value;
      // Takes argv rather than the parsed values, so the index shows the options the user typed
      // and not the defaults filled in.
      a.command = command_line(argc, argv);
      if (g_leds.given()) a.leds = parse_leds("--leds", g_leds.value);
      if (g_color.given()) a.color = parse_color("--color", g_color.value);
      if (g_seconds.given()) a.seconds = parse_duration("--seconds", g_seconds.value, MAX_STRIP_SECONDS);
      if (g_format.given()) a.formats = parse_gallery_formats(g_format.value);
      // Asks about standard error, not standard output as the picture commands do, because the
      // gallery's progress bar is drawn there.
      a.terminal = isatty(STDERR_FILENO) != 0;
      return run_gallery(a, std::cerr);
    }
    if (*play) {
      PlayArgs a;
      a.id = effect_id(p_id);
      a.device = p_device.value;
      // Segment ids start at 0, and a negative one is refused here, before run_play is called.
      a.segment = parse_integer("--segment", p_segment.value, 0, INT32_MAX);
      if (p_color.given()) a.color = parse_color("--color", p_color.value);
      // 1e9 seconds is over 31 years, so the limit hardly restricts anyone. Without the option the
      // field stays empty, which means running until Ctrl+C; it does not mean zero seconds.
      if (p_seconds.given()) a.seconds = parse_duration("--seconds", p_seconds.value, 1e9);
      a.preview = p_preview;
      // Descriptors are passed instead of the streams used above, since run_play does its own
      // writing so that a signal can still end it when nobody reads.
      return run_play(a, STDOUT_FILENO, STDERR_FILENO);
    }
    if (*watch) {
      WatchArgs a;
      a.id = effect_id(w_id);
      // Set in both cases, because the 1 LED inherited from EffectArgs is not the default the help
      // text promises.
      a.leds = w_leds.given() ? parse_leds("--leds", w_leds.value) : 60;
      if (w_color.given()) a.color = parse_color("--color", w_color.value);
      if (w_bri.given()) a.brightness = parse_brightness(w_bri.value);
      if (w_seconds.given()) a.seconds = parse_duration("--seconds", w_seconds.value, 1e9);
      return run_watch(a, STDOUT_FILENO, STDERR_FILENO);
    }
  } catch (const UsageError& e) {
    // This handler has to come before the one for std::exception: UsageError derives from it
    // through std::runtime_error, and in the other order bad arguments would end with status 1
    // instead of 2. It also catches a UsageError thrown inside a run function.
    std::cerr << "velarix-effects: " << e.what() << '\n';
    return EXIT_USAGE;
  } catch (const std::exception& e) {
    std::cerr << "velarix-effects: " << e.what() << '\n';
    return 1;
  }
  // Each of the seven subcommands returns from its branch above. One added without a branch would
  // end up here, with status 2 and no message.
  return EXIT_USAGE;
}
