// The effects lab as its users run it: the real executable as a child process, its hex and its
// pictures compared with what the connector's own renderers and bar builders make, and `play`
// against a loopback WLED device with a real DDP receiver.
#include <fcntl.h>
#include <gif_lib.h>
#include <png.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "effects/catalogue.hpp"
#include "util/json.hpp"
#include "games/frame_builders.hpp"
#include "support/child_process.hpp"
#include "support/loopback.hpp"
#include "support/test_support.hpp"

// Handed to execve, so the lab gets the test process's environment, including changes made in the
// child after the fork.
extern char** environ;

namespace velarix::test {
namespace {

const std::string LAB = VELARIX_EFFECTS_EXE;
// Pixels per LED and per frame in a strip PNG when no --scale is given: 60 LEDs make a picture 360
// pixels wide.
constexpr int SCALE = 6;

// A status of -1 means the pipes could not be made. It cannot be mistaken for a result of the lab,
// whose exit codes are 0 to 255 and whose death by a signal is given as 128 plus the signal's
// number.
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the lab to its end with its two output streams kept apart: the hex a script reads
// must be alone on standard output. `in_child` runs in the child just before the lab starts.
Finished run_lab(const std::vector<std::string>& args, void (*in_child)() = nullptr) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The copies on descriptors 1 and 2 stay open and the four originals go, so the lab holds one
    // write end of each pipe and its exit brings end-of-file to the parent.
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    // Runs after the redirection and before execve. Resource limits and ignored signals survive
    // execve, which is what the test with a file size limit builds on.
    if (in_child) in_child();
    std::vector<char*> argv{const_cast<char*>(LAB.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execve(argv[0], argv.data(), environ);
    // Reached only if execve failed. _exit leaves out the exit handlers and the flushing of
    // buffers that the fork copied from the test process; 127 is the shell's status for a command
    // it could not run.
    _exit(127);
  }
  // The parent has to give up its own write ends: while one is open, read never reports
  // end-of-file and the loop below would sit in poll until its timeout.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Finished done;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&done.out, &done.err};
  int open_fds = 2;
  // Both pipes are drained in one loop, so the lab cannot block on a full error pipe while the
  // parent waits for its output. The 60'000 ms limit one silent wait, not the whole run.
  while (open_fds > 0 && poll(fds, 2, 60'000) > 0) {
    for (int i = 0; i < 2; ++i) {
      // POLLHUP without POLLIN still leads to a read, because that read returns 0 and closes the
      // stream below.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores an entry with a negative descriptor, so the other stream can go on alone.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // An exit with 2 gives 2; death by SIGINT, signal 2, gives 130.
  done.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return done;
}

// Two lower-case digits per byte with nothing between them, high half first: the bytes 10 and 255
// become "0aff". The lab's output is compared with this as text, so case and spacing count.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::ostringstream s;
  for (auto b : bytes) {
    const char* digits = "0123456789abcdef";
    s << digits[b >> 4] << digits[b & 15];
  }
  return s.str();
}

// Draws the expected bytes in the test's own process, three per LED. The generator belongs to the
// caller, so a test that checks a run of frames can use one for them all, in time order.
std::vector<std::uint8_t> render(int id, int leds, RgbColor color, int brightness, double t, effects::RandomSource& rng) {
  return effects::render_effect(id, leds, color, brightness, t, rng).take();
}

// Gets the text of the renderer's own exception, so the tests need no copy of the message that
// could go stale. Colour and brightness are what the lab uses when neither option is given.
std::string render_failure(int id, int leds, double t) {
  effects::Random rng;
  return error_of([&] { effects::render_effect(id, leds, effects::DEFAULT_EFFECT_COLOR, 128, t, rng); });
}

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool indexed = false;
  std::vector<std::uint8_t> rgb;
  // Rows lie one after another, three bytes per pixel: in a picture 30 wide, pixel (2, 1) starts
  // at byte 3 * (1 * 30 + 2) = 96. Widening y first keeps the product from wrapping at 32 bits.
  // The caller must stay inside the picture.
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const { return &rgb[3 * (std::size_t{y} * width + x)]; }
};

// Uses libpng's simplified interface in two steps: the first reads the header, the second converts
// the pixels to 8-bit RGB. A file that fails either step gives nullopt, so an assertion on the
// result also checks that the PNG is well formed.
std::optional<Image> read_png(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  Image out;
  out.width = image.width;
  out.height = image.height;
  // Has to come before the format is replaced two lines below: up to there it says how the file
  // stores its pixels, afterwards what libpng is asked to deliver.
  out.indexed = (image.format & PNG_FORMAT_FLAG_COLORMAP) != 0;
  image.format = PNG_FORMAT_RGB;
  // PNG_IMAGE_SIZE works from the format just set, three bytes per pixel for RGB, so it must
  // follow that assignment.
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows without padding, which Image::at counts on.
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// Delays are in hundredths of a second, the unit of the GIF format, with one entry per frame. at()
// steps by the width of the whole canvas, so it holds only for frames that cover the canvas.
struct Gif {
  int width = 0;
  int height = 0;
  std::vector<int> delays_cs;
  bool loops = false;
  std::vector<std::vector<std::uint8_t>> frames;  // RGB, row after row
  const std::uint8_t* at(std::size_t frame, int x, int y) const { return &frames[frame][3 * static_cast<std::size_t>(y * width + x)]; }
};

std::optional<Gif> read_gif(const std::filesystem::path& path) {
  int error = 0;
  GifFileType* file = DGifOpenFileName(path.c_str(), &error);
  if (!file) return std::nullopt;
  std::optional<Gif> gif;
  // DGifSlurp loads the whole file. If it fails, or there is no global colour map, gif stays empty
  // and the function still reaches the close call at its end.
  if (DGifSlurp(file) == GIF_OK && file->SColorMap) {
    gif.emplace();
    gif->width = file->SWidth;
    gif->height = file->SHeight;
    for (int i = 0; i < file->ImageCount; ++i) {
      const SavedImage& image = file->SavedImages[i];
      GraphicsControlBlock gcb{};
      // A frame without a graphics control block leaves gcb at zero, so its delay is stored as 0
      // and delays_cs stays in step with frames.
      DGifSavedExtensionToGCB(file, i, &gcb);
      gif->delays_cs.push_back(gcb.DelayTime);
      for (int e = 0; e < image.ExtensionBlockCount; ++e) {
        const ExtensionBlock& block = image.ExtensionBlocks[e];
        // The 11 bytes are the block's identifier, by which GIF viewers know a looping animation.
        // Its presence is enough here; the repeat count that follows it is not read.
        if (block.Function == APPLICATION_EXT_FUNC_CODE && block.ByteCount == 11 &&
            std::string(reinterpret_cast<const char*>(block.Bytes), 11) == "NETSCAPE2.0")
          gif->loops = true;
      }
      // A frame's own colour map goes before the global one. RasterBits holds one index into the
      // chosen map per pixel, turned into RGB below.
      const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : file->SColorMap;
      std::vector<std::uint8_t> rgb;
      for (int p = 0; p < image.ImageDesc.Width * image.ImageDesc.Height; ++p) {
        const GifColorType& c = map->Colors[image.RasterBits[p]];
        rgb.insert(rgb.end(), {c.Red, c.Green, c.Blue});
      }
      gif->frames.push_back(std::move(rgb));
    }
  }
  DGifCloseFile(file, &error);
  return gif;
}

// Every pixel of frame row r (a SCALE x SCALE square per LED) against the Frame.
::testing::AssertionResult row_shows(const Image& image, std::uint32_t r, const std::vector<std::uint8_t>& frame) {
  for (std::uint32_t y = r * SCALE; y < (r + 1) * SCALE; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = image.at(x, y);
      // Whole-number division finds the LED: x = 13 gives LED 2, whose colour starts at byte 6.
      // The frame must have width / SCALE LEDs, so callers check the width first.
      const std::uint8_t* want = &frame[3 * (x / SCALE)];
      if (p[0] != want[0] || p[1] != want[1] || p[2] != want[2])
        return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") differs from LED " << x / SCALE;
    }
  }
  return ::testing::AssertionSuccess();
}

// Each case runs the lab and draws the same frame here. `extra` holds the options as typed,
// `color` and `brightness` what the renderer should receive: "FF8000" without its # sign becomes
// 255, 128, 0, and " #00ffaa " with spaces around it becomes 0, 255, 170. Cases without options
// pin the defaults.
TEST(EffectsLab, FramePrintsTheRenderersBytes) {
  struct Case {
    int id;
    int leds;
    double t;
    std::vector<std::string> extra;
    RgbColor color;
    int brightness;
  };
  const Case cases[] = {
      {0, 5, 0, {"--color", "#102030", "--brightness", "255"}, {16, 32, 48}, 255},
      {9, 7, 0.35, {}, effects::DEFAULT_EFFECT_COLOR, 128},
      {3, 10, 0.4, {"--color", "FF8000"}, {255, 128, 0}, 128},
      {46, 12, 1.0, {"--brightness", "0"}, effects::DEFAULT_EFFECT_COLOR, 0},
      {97, 30, 2.5, {}, effects::DEFAULT_EFFECT_COLOR, 128},
      {108, 16, 0.75, {"--color", " #00ffaa ", "--brightness", "200"}, {0, 255, 170}, 200},
      {12, 1, 0.3, {}, effects::DEFAULT_EFFECT_COLOR, 128},
  };
  for (const Case& c : cases) {
    // std::to_string writes a double with six decimals, 0.35 as "0.350000". A case time with more
    // decimals would be rounded on its way to the lab, and the two sides would draw different
    // moments.
    std::vector<std::string> args{"frame", std::to_string(c.id), "--leds", std::to_string(c.leds), "--time",
                                  std::to_string(c.t)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Finished run = run_lab(args);
    effects::Random rng;
    EXPECT_EQ(run.status, 0) << "effect " << c.id << ": " << run.err;
    EXPECT_EQ(run.out, hex(render(c.id, c.leds, c.color, c.brightness, c.t, rng)) + "\n") << "effect " << c.id;
    EXPECT_EQ(run.err, "") << "effect " << c.id;
  }
}

// Status 1 means the frame could not be drawn, as against 2 for arguments the lab does not accept.
// Standard output stays empty, so a script cannot take the message for hex.
TEST(EffectsLab, AFailingFrameExitsOneWithTheConnectorsLogLine) {
  Finished run = run_lab({"frame", "10", "--leds", "2", "--time", "0"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error renderizando efecto: " + render_failure(10, 2, 0) + "\n");
}

// The expected frame count is the seconds times 20: 3 s give 60 rows and 2.5 s give 50. The
// seconds are kept as text so that they reach the lab exactly as written.
TEST(EffectsLab, StripPictureRowsAreTheFramesAtTheirTimes) {
  struct Case {
    int id;
    int leds;
    std::string seconds;
    int frames;
    bool indexed;  // few colours: written with a palette
  };
  // Dynamic on 60 LEDs has more than 256 colours; Blink on 5 has two.
  const Case cases[] = {{7, 60, "3", 60, false}, {1, 5, "2.5", 50, true}};
  TempDir dir;
  for (const Case& c : cases) {
    auto path = dir.path() / ("strip" + std::to_string(c.id) + ".png");
    Finished run = run_lab({"strip", std::to_string(c.id), "--leds", std::to_string(c.leds), "--seconds", c.seconds,
                            "--out", path.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    auto image = read_png(path);
    ASSERT_TRUE(image) << "not a readable PNG: " << path;
    EXPECT_EQ(image->indexed, c.indexed);
    // These two must stop the test when they fail: the width decides how far row_shows reads into
    // a frame, and the height how many rows can be looked up.
    ASSERT_EQ(image->width, static_cast<std::uint32_t>(c.leds * SCALE));
    ASSERT_EQ(image->height, static_cast<std::uint32_t>(c.frames * SCALE));
    effects::Random rng;
    // Row 7 shows time 7 / 20.0 = 0.35 s. The divisor has to be a double, since whole-number
    // division would put the first 20 rows at time 0.
    for (int r = 0; r < c.frames; ++r)
      ASSERT_TRUE(row_shows(*image, static_cast<std::uint32_t>(r),
                            render(c.id, c.leds, effects::DEFAULT_EFFECT_COLOR, 128, r / 20.0, rng)))
          << "effect " << c.id << ", frame " << r;
  }
}

// 0.1 s is two frames, and both fail. The run still ends with status 0, unlike `frame`, because
// the picture is written with the failed frames marked in it.
TEST(EffectsLab, StripMarksFailedFramesAndSaysWhy) {
  TempDir dir;
  auto path = dir.path() / "scan.png";
  Finished run = run_lab({"strip", "10", "--leds", "2", "--seconds", "0.1", "--out", path.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("2 of 2 frames failed"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Error renderizando efecto: " + render_failure(10, 2, 0)), std::string::npos) << run.err;
  auto image = read_png(path);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->height, 2u * SCALE);
  // A fine check that no Frame can draw, since a Frame paints each LED's square flat.
  for (std::uint32_t y = 0; y < image->height; ++y) {
    for (std::uint32_t x = 0; x < image->width; ++x) {
      const std::uint8_t* p = image->at(x, y);
      // Magenta where x + y is even, black elsewhere: (0, 0) is magenta, (1, 0) black, (1, 1)
      // magenta. As SCALE is even, counting y from the top of the picture or from the top of each
      // frame row gives the same pattern.
      std::vector<std::uint8_t> want = (x + y) % 2 == 0 ? std::vector<std::uint8_t>{255, 0, 255}
                                                        : std::vector<std::uint8_t>{0, 0, 0};
      ASSERT_EQ(std::vector<std::uint8_t>(p, p + 3), want) << "pixel (" << x << ", " << y << ")";
    }
  }
}

TEST(EffectsLab, BarRowsAreTheFramesTheEngineSends) {
  // 10 LEDs from 2 to 4 lit: LED 3 falls from 9 to 2, LED 4 from 9 to 3, then the final bar;
  // every Frame in GRB order as it leaves.
  Finished run = run_lab({"bar", "--leds", "10", "--current", "4", "--target", "10", "--last", "2", "--brightness",
                          "255", "--color-order", "grb"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string want;
  // `lit` is the number of LEDs already at rest, `moving` the position of the falling one, or
  // nullopt once the bar is complete. The colour order is applied to the finished frame, after the
  // moving LED is in it.
  auto add = [&](std::int64_t lit, std::optional<std::int64_t> moving) {
    games::Frame f = games::build_ddp_data(10, lit, nullptr, 255, moving);
    games::apply_color_order("GRB", f);
    want += hex(f) + "\n";
  };
  // The first LED passes 8 positions, 9 down to 2, and the second 7, since it lands one place
  // higher. With the final bar that makes 16 lines; the JSON test counts the same 15 drop frames.
  for (int m = 9; m >= 2; --m) add(2, m);
  for (int m = 9; m >= 3; --m) add(3, m);
  add(4, std::nullopt);
  EXPECT_EQ(run.out, want);
}

// Three runs: the list, a gallery with the default options, and a small one with options set. The
// default gallery is checked against the catalogue effect by effect, both its files and its links
// in index.md.
TEST(EffectsLab, ListAndGalleryCoverEveryEffect) {
  Finished list = run_lab({"list"});
  ASSERT_EQ(list.status, 0);
  std::istringstream lines(list.out);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 126u);  // a heading and 125 effects
  // Row 0 is the heading, so effect n stands in row 1 + n. The blanks in the searched text keep 10
  // from matching inside a longer number such as 110.
  EXPECT_NE(rows[1 + 10].find(" 10  scan "), std::string::npos) << rows[11];
  EXPECT_NE(rows[1 + 10].find("yes"), std::string::npos) << rows[11];
  EXPECT_NE(rows[1 + 124].find("lake2"), std::string::npos) << rows[125];
  EXPECT_NE(rows[1 + 124].find("no"), std::string::npos) << rows[125];

  TempDir dir;
  Finished gallery = run_lab({"gallery", "--out", dir.path().string()});
  ASSERT_EQ(gallery.status, 0) << gallery.err;
  EXPECT_NE(gallery.err.find("wrote to " + dir.path().string() + " in "), std::string::npos) << gallery.err;
  EXPECT_NE(gallery.err.find("125 pictures (.png)"), std::string::npos) << gallery.err;
  EXPECT_NE(gallery.err.find("125 animations (.gif)"), std::string::npos) << gallery.err;
  // Said before anything is written, and a true bound of what was.
  const std::string estimate = "writing 125 pictures and 125 animations to " + dir.path().string() + ": at most ";
  // rfind from position 0 can match only at the very start, so this also checks that nothing was
  // printed before the estimate.
  ASSERT_EQ(gallery.err.rfind(estimate, 0), 0u) << gallery.err;
  // stod reads the figure after the prefix and stops at the first character that is no part of a
  // number. The comparison below takes a MB as 1024 * 1024 bytes.
  const double most_mb = std::stod(gallery.err.substr(estimate.size()));
  std::uintmax_t written = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) written += entry.file_size();
  EXPECT_LE(static_cast<double>(written), most_mb * 1024 * 1024) << gallery.err;
  std::ifstream index_file(dir.path() / "index.md");
  std::string index((std::istreambuf_iterator<char>(index_file)), std::istreambuf_iterator<char>());
  for (const auto& e : effects::catalogue()) {
    char name[64];
    // The id is padded to three digits, as in 009_rainbow.png, which keeps the files in id order
    // when sorted by name. The same name is then looked for as a link target in index.md.
    std::snprintf(name, sizeof name, "%03d_%s.png", e.id, std::string(e.name).c_str());
    auto image = read_png(dir.path() / name);
    ASSERT_TRUE(image) << name;
    // Gallery pictures use 4 pixels per LED and per frame, not SCALE: 60 LEDs by 60 frames make
    // 240 x 240. The animations use 8 pixels per LED, so 480 across.
    EXPECT_EQ(image->width, 60u * 4) << name;
    EXPECT_EQ(image->height, 60u * 4) << name;
    EXPECT_NE(index.find(std::string("](") + name + ")"), std::string::npos) << name;
    // Cuts the four characters of ".png" and puts ".gif" in their place, giving 009_rainbow.gif.
    std::string animation = std::string(name, std::strlen(name) - 4) + ".gif";
    auto gif = read_gif(dir.path() / animation);
    ASSERT_TRUE(gif) << animation;
    EXPECT_EQ(gif->width, 60 * 8) << animation;
    EXPECT_EQ(gif->frames.size(), 60u) << animation;
    EXPECT_NE(index.find("](" + animation + ")"), std::string::npos) << animation;
  }
  EXPECT_NE(index.find("Made with `" + LAB + " gallery --out " + dir.path().string() + "`."), std::string::npos);

  // The options, and the index naming the command as it was typed.
  TempDir small;
  gallery = run_lab({"gallery", "--out", small.path().string(), "--leds", "12", "--seconds", "1", "--color", "#ff0000",
                     "--format", "GIF"});
  ASSERT_EQ(gallery.status, 0) << gallery.err;
  // The format was given in capitals, which must work the same, and choosing it must leave the PNG
  // files out. One second at 20 frames a second explains the 20 frames below.
  EXPECT_FALSE(std::filesystem::exists(small.path() / "000_solid.png"));
  auto solid = read_gif(small.path() / "000_solid.gif");
  ASSERT_TRUE(solid);
  EXPECT_EQ(solid->width, 12 * 8);
  EXPECT_EQ(solid->frames.size(), 20u);
  // Pixel (4, 4) lies in the middle of the first LED's 8 x 8 square, inside the round dot; a
  // corner would show the background. The value is 255 * 128 / 255 = 128.
  const std::uint8_t* red = solid->at(0, 4, 4);  // brightness 128 of 255, exact: one colour
  EXPECT_EQ(std::vector<std::uint8_t>(red, red + 3), (std::vector<std::uint8_t>{128, 0, 0}));
  std::ifstream small_index(small.path() / "index.md");
  std::string small_text((std::istreambuf_iterator<char>(small_index)), std::istreambuf_iterator<char>());
  // The colour comes back in quotes because an unquoted # at the start of a word begins a comment
  // in a shell, and the command is meant to be pasted.
  EXPECT_NE(small_text.find("Made with `" + LAB + " gallery --out " + small.path().string() +
                            " --leds 12 --seconds 1 --color '#ff0000' --format GIF`."),
            std::string::npos)
      << small_text;
}

// Reads in binary, so nothing is translated. A file that cannot be opened gives an empty string,
// the same as an empty file, so the tests compare with text that is not empty.
std::string contents_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The cases share one folder and build on each other: the links, nodes and files made earlier stay
// there, and the list of entries after the failed write has to name them all.
TEST(EffectsLab, AFailedOrRefusedWriteLeavesTheNamedPathAsItWas) {
  namespace fs = std::filesystem;
  TempDir dir;
  // --out comes last so that run_strip only has to append the path. With 60 LEDs the picture is
  // well past the 100-byte limit set further down.
  const std::vector<std::string> strip{"strip", "41", "--leds", "60", "--out"};
  auto run_strip = [&](const fs::path& out, void (*in_child)() = nullptr) {
    std::vector<std::string> args = strip;
    args.push_back(out.string());
    return run_lab(args, in_child);
  };
  // Directory order is unspecified, so both lists are sorted first. An extra name makes them
  // unequal, which is how a temporary file left behind would show.
  auto only_entries = [&](std::vector<std::string> want) {
    std::vector<std::string> got;
    for (const auto& e : fs::directory_iterator(dir.path())) got.push_back(e.path().filename().string());
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    return got == want;
  };

  // A link to a device, and a device node of its own: refused, and still there.
  auto link = dir.path() / "f.png";
  // Writes to /dev/full fail for lack of space. The link itself is checked afterwards, because a
  // lab that renamed its picture over the name would have removed the link without touching the
  // device.
  fs::create_symlink("/dev/full", link);
  Finished run = run_strip(link);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("cannot write " + link.string() + ": it is not a plain file"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_symlink(link));
  auto node = dir.path() / "full.png";
  // Making a device node takes privileges, so without them this case is passed over. That is why
  // the expected entries further down include full.png only if it exists.
  if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) {
    run = run_strip(node);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(fs::is_character_file(node));
  }
  auto folder = dir.path() / "folder.png";
  fs::create_directory(folder);
  run = run_strip(folder);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(fs::is_directory(folder));

  // A write that fails part-way (a file size limit) keeps the old picture and leaves no
  // half-written file behind.
  auto kept = dir.path() / "kept.png";
  { std::ofstream(kept) << "the picture before"; }
  // Past the limit of 100 bytes a write would normally kill the lab with SIGXFSZ; with the signal
  // ignored it fails with an error instead, which the lab can report. The limit is for files, so
  // the message still gets through the pipe. The lambda captures nothing, as it must convert to a
  // plain function pointer.
  run = run_strip(kept, [] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("cannot write " + kept.string()), std::string::npos) << run.err;
  EXPECT_EQ(contents_of(kept), "the picture before");
  std::vector<std::string> entries{"f.png", "folder.png", "kept.png"};
  if (fs::exists(node)) entries.push_back("full.png");
  EXPECT_TRUE(only_entries(entries));

  // A link to a plain file is replaced by the picture, as an editor replaces it; what it
  // pointed to is not touched.
  auto target = dir.path() / "target.txt";
  { std::ofstream(target) << "someone else's"; }
  auto to_file = dir.path() / "to_file.png";
  fs::create_symlink(target, to_file);
  run = run_strip(to_file);
  EXPECT_EQ(run.status, 0) << run.err;
  // The name now holds a picture of its own and the target still has its text, so the lab wrote to
  // the name and not through the link.
  EXPECT_FALSE(fs::is_symlink(to_file));
  EXPECT_TRUE(read_png(to_file));
  EXPECT_EQ(contents_of(target), "someone else's");
}

// Every file of a folder, name and content, to see that a refused run left it as it was.
std::map<std::string, std::string> folder_contents(const std::filesystem::path& dir) {
  // A map is ordered by name, so two folders compare equal whatever order the directory gives. A
  // missing, added or altered file makes the maps differ.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    files[entry.path().filename().string()] = contents_of(entry.path());
  return files;
}

// Joins the names with ", " for failure messages and leaves the contents out, since they may be
// whole pictures.
std::string names_of(const std::map<std::string, std::string>& files) {
  std::string names;
  for (const auto& [name, content] : files) names += (names.empty() ? "" : ", ") + name;
  return names;
}

// `--out docs` for `--out docs/gallery` must not replace a site's page: the gallery writes
// into a new or empty folder, or into one whose index.md it wrote.
TEST(EffectsLabGallery, WritesOnlyIntoANewOrEmptyFolderOrOneItMade) {
  namespace fs = std::filesystem;
  // The smallest gallery there is to make: one LED and 0.05 s, which is one frame, as PNG only.
  // The test runs it many times, so size matters.
  auto gallery = [](const fs::path& dir) {
    return run_lab({"gallery", "--out", dir.string(), "--leds", "1", "--seconds", "0.05", "--format", "png"});
  };
  TempDir root;
  struct Refused {
    std::string folder;
    std::map<std::string, std::string> files;
  };
  const Refused refused[] = {
      {"site", {{"index.md", "# Our site\n\nWelcome.\n"}, {"about.md", "About us.\n"}}},
      {"notes", {{"todo.txt", "milk\n"}}},
      // Looks like a gallery's, but nothing says the lab wrote it.
      {"lookalike", {{"index.md", "# Effects gallery\n\n| Id | Name | Colour | Picture |\n"}}},
  };
  for (const Refused& r : refused) {
    const fs::path dir = root.path() / r.folder;
    fs::create_directory(dir);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // lab looks at the folder.
    for (const auto& [name, content] : r.files) std::ofstream(dir / name) << content;
    Finished run = gallery(dir);
    EXPECT_EQ(run.status, 1) << r.folder << ": " << run.err;
    EXPECT_EQ(run.err.rfind("cannot write " + dir.string() + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("name a new or empty folder"), std::string::npos) << run.err;
    // One newline means one line: the refusal must not be followed by a usage text or a second
    // message.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(folder_contents(dir) == r.files) << r.folder << " now holds " << names_of(folder_contents(dir));
  }

  // A new folder and an empty one; then again into the folder it made, where a file of the
  // user's stays.
  const fs::path made = root.path() / "made" / "gallery", empty = root.path() / "empty";
  fs::create_directory(empty);
  for (const fs::path& dir : {made, empty}) {
    Finished run = gallery(dir);
    ASSERT_EQ(run.status, 0) << dir << ": " << run.err;
    EXPECT_TRUE(read_png(dir / "009_rainbow.png")) << dir;
  }
  std::ofstream(made / "notes.txt") << "mine\n";
  // Removed so that finding it again proves the second run wrote it; otherwise the first run's
  // picture would satisfy the check.
  fs::remove(made / "009_rainbow.png");
  Finished again = gallery(made);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(read_png(made / "009_rainbow.png"));
  EXPECT_EQ(contents_of(made / "notes.txt"), "mine\n");

  // The committed gallery is one it made: `gallery --out docs/gallery` remakes it.
  const fs::path committed = fs::path(VELARIX_PEER_DIR) / ".." / ".." / "docs" / "gallery" / "index.md";
  const fs::path docs = root.path() / "docs_gallery";
  fs::create_directory(docs);
  // Only index.md is copied, so that file alone has to be enough for the lab to take the folder as
  // one of its own.
  ASSERT_TRUE(fs::copy_file(committed, docs / "index.md")) << committed;
  Finished remade = gallery(docs);
  EXPECT_EQ(remade.status, 0) << remade.err;
}

// A gallery's files are counted before the first is written: at most 1 GiB however they
// compress, which also bounds the time it takes.
TEST(EffectsLabGallery, AGalleryOverItsBoundIsRefusedBeforeAnythingIsWritten) {
  namespace fs = std::filesystem;
  TempDir root;
  const fs::path dir = root.path() / "big";
  ChildProcess child({LAB, "gallery", "--out", dir.string(), "--leds", "1000", "--seconds", "60"}, environment_without({}),
                     "/");
  const std::optional<int> status = child.wait_for_exit(60);
  // 60 s at 20 frames a second are 1200 frames of 1000 LEDs for each effect. The refusal has
  // status 2, like a bad argument, because it follows from the options alone.
  ASSERT_EQ(status, std::optional<int>(2)) << child.output();
  const std::string said = child.output();
  const std::string start = "velarix-effects: that gallery would be up to ";
  ASSERT_EQ(said.rfind(start, 0), 0u) << said;
  EXPECT_GT(std::stod(said.substr(start.size())), 1024) << said;
  EXPECT_NE(said.find(" MB, more than the 1024 MB a gallery may take; "), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  // Not even the folder may have been made, so the size check has to come before its creation.
  EXPECT_FALSE(fs::exists(dir));
}

// Ctrl+C or SIGTERM while a file is being written: the temporary file goes, the name keeps what
// it held, and the lab ends by that signal as it would have without the file.
TEST(EffectsLab, ASignalDuringAWriteLeavesNoTemporaryFile) {
  namespace fs = std::filesystem;
  // A name containing ".tmp-" marks a file still being written. The tests use it both to see that
  // a write has begun and to see that it was cleaned up.
  auto temporary_in = [](const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().filename().string().find(".tmp-") != std::string::npos) return true;
    return false;
  };
  for (int sig : {SIGINT, SIGTERM}) {
    TempDir dir;
    const fs::path kept = dir.path() / "kept.png";
    std::ofstream(kept) << "the picture before";
    // 8000 x 4800 px: a write of some seconds.
    ChildProcess child({LAB, "strip", "dynamic", "--leds", "2000", "--seconds", "60", "--scale", "4", "--out", kept.string()},
                       environment_without({}), "/");
    // The signal is held back until the temporary file shows up. Sent earlier, it would end the
    // lab before there was anything to remove, and the test would prove nothing.
    ASSERT_TRUE(wait_until([&] { return temporary_in(dir.path()); }, 60)) << child.output();
    child.signal(sig);
    // That is 130 for SIGINT and 143 for SIGTERM. A lab that cleaned up and then exited with 0
    // would hide the interruption from a calling script.
    EXPECT_EQ(child.wait_for_exit(10), std::optional<int>(128 + sig)) << child.output();
    EXPECT_TRUE(folder_contents(dir.path()) == (std::map<std::string, std::string>{{"kept.png", "the picture before"}}))
        << strsignal(sig) << ": " << names_of(folder_contents(dir.path()));
  }

  // The same in a gallery, stopped part-way: the folder is still one it made, so the same
  // command may simply run again.
  TempDir root;
  const fs::path dir = root.path() / "gallery";
  ChildProcess child({LAB, "gallery", "--out", dir.string(), "--leds", "1000", "--seconds", "5", "--format", "png"},
                     environment_without({}), "/");
  // The folder is tested first because directory_iterator throws when its folder does not exist
  // yet.
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir) && temporary_in(dir); }, 60)) << child.output();
  child.signal(SIGINT);
  EXPECT_EQ(child.wait_for_exit(10), std::optional<int>(128 + SIGINT)) << child.output();
  EXPECT_FALSE(temporary_in(dir));
  // Status 0 shows that the stopped run left the folder recognisable: one holding files that the
  // lab did not take for its own would be refused with status 1.
  Finished again = run_lab({"gallery", "--out", dir.string(), "--leds", "1", "--seconds", "0.05", "--format", "png"});
  EXPECT_EQ(again.status, 0) << again.err;
}

// The animation keeps every colour when it has few; else each channel goes to the nearest of
// evenly spaced levels, 6 for red and blue and 7 for green (a level between two whole values
// rounds half to even, as every number of the renderers does).
std::vector<std::uint8_t> through_cube(std::vector<std::uint8_t> rgb) {
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    // Bytes run red, green, blue, so i % 3 == 1 is green. Six steps make its 7 levels, 42.5 apart;
    // five steps make the 6 levels of the others, 51 apart.
    const int steps = i % 3 == 1 ? 6 : 5;
    int best = 0;
    for (int k = 1; k <= steps; ++k)
      if (std::abs(rgb[i] - k * 255.0 / steps) < std::abs(rgb[i] - best * 255.0 / steps)) best = k;
    // Red 100 goes to level 2, which is 102. Green 50 is nearest to 42.5 and becomes 42, while
    // level 3, 127.5, becomes 128: nearbyint rounds halves to even in the default mode, where
    // std::round would give 43.
    rgb[i] = static_cast<std::uint8_t>(std::nearbyint(best * 255.0 / steps));
  }
  return rgb;
}

TEST(EffectsLab, GifFramesAreTheFramesAtTheirTimesAsRoundLeds) {
  constexpr int GIF_SCALE = 8;
  // Checked exactly even when the LED colours are rounded: the 6 x 7 x 6 palette takes 252 of a
  // GIF's 256 entries, so there is room for a background that is not one of its levels.
  const std::vector<std::uint8_t> background{24, 24, 24};
  struct Case {
    int id;
    int leds;
    bool rounded;  // more than 256 colours
  };
  // Blink has two colours; Dynamic on 60 LEDs hundreds; Scan cannot draw on 2 LEDs at all.
  const Case cases[] = {{1, 5, false}, {7, 60, true}, {10, 2, false}};
  TempDir dir;
  for (const Case& c : cases) {
    // The extension is in capitals on purpose: the kind of file must be chosen regardless of case.
    auto path = dir.path() / ("strip" + std::to_string(c.id) + ".GIF");
    Finished run = run_lab({"strip", std::to_string(c.id), "--leds", std::to_string(c.leds), "--out", path.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // Compares found with expected, so the note must appear for Dynamic and must be absent for the
    // two effects that keep their exact colours.
    EXPECT_EQ(run.err.find("rounded to a 6x7x6 palette") != std::string::npos, c.rounded) << run.err;
    auto gif = read_gif(path);
    ASSERT_TRUE(gif) << "not a readable GIF: " << path;
    ASSERT_EQ(gif->width, c.leds * GIF_SCALE);
    ASSERT_EQ(gif->height, GIF_SCALE);
    ASSERT_EQ(gif->frames.size(), 60u);
    EXPECT_TRUE(gif->loops);
    effects::Random rng;
    for (std::size_t r = 0; r < gif->frames.size(); ++r) {
      // Five hundredths of a second per frame is 20 frames a second, the same step as in the time
      // given to render below.
      ASSERT_EQ(gif->delays_cs[r], 5) << "frame " << r;
      std::vector<std::uint8_t> want;
      // The renderer itself decides what to expect: if it throws for this frame, the whole picture
      // must be the magenta and black check, and the tests on single LEDs are skipped because
      // there are no colours to compare.
      try {
        want = render(c.id, c.leds, effects::DEFAULT_EFFECT_COLOR, 128, static_cast<double>(r) / 20, rng);
      } catch (const std::exception&) {
        for (int y = 0; y < GIF_SCALE; ++y)
          for (int x = 0; x < gif->width; ++x)
            ASSERT_EQ(std::vector<std::uint8_t>(gif->at(r, x, y), gif->at(r, x, y) + 3),
                      ((x + y) % 2 == 0 ? std::vector<std::uint8_t>{255, 0, 255} : std::vector<std::uint8_t>{0, 0, 0}))
                << "failed frame " << r << ", pixel (" << x << ", " << y << ")";
        continue;
      }
      if (c.rounded) want = through_cube(want);
      for (int led = 0; led < c.leds; ++led) {
        // For LED 2 the centre is at x = 20 and the corner at x = 16. The LED's colour in one and
        // background in the other show that a round dot was drawn and not a filled square.
        const std::uint8_t* centre = gif->at(r, led * GIF_SCALE + 4, 4);
        const std::uint8_t* corner = gif->at(r, led * GIF_SCALE, 0);
        ASSERT_EQ(std::vector<std::uint8_t>(centre, centre + 3),
                  std::vector<std::uint8_t>(want.begin() + 3 * led, want.begin() + 3 * led + 3))
            << "effect " << c.id << ", frame " << r << ", LED " << led;
        ASSERT_EQ(std::vector<std::uint8_t>(corner, corner + 3), background) << "frame " << r << ", LED " << led;
      }
    }
  }
}

// Flattens an array of LEDs, each an array of channels, into hex in the order given. It serves
// both for the `rgb` of one frame and for each entry in the bar's `frames`.
std::string hex_of_rgb_json(const Json& leds) {
  std::vector<std::uint8_t> bytes;
  for (const Json& led : leds)
    for (const Json& channel : led) bytes.push_back(channel.get<std::uint8_t>());
  return hex(bytes);
}

TEST(EffectsLab, JsonOutputsCarryTheSameBytesAsTheHex) {
  struct FrameCase {
    std::vector<std::string> args;
  };
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"frame", "9", "--leds", "7", "--time", "0.35"},
           {"frame", "108", "--leds", "16", "--time", "0.75", "--color", "#00ffaa", "--brightness", "200"}}) {
    Finished text = run_lab(args);
    auto with_json = args;
    with_json.push_back("--json");
    Finished json = run_lab(with_json);
    ASSERT_EQ(json.status, 0) << json.err;
    Json parsed = Json::parse(json.out);
    // args[1], args[3] and args[5] are the values after `frame`, --leds and --time, so the
    // argument lists above must keep that order.
    EXPECT_EQ(parsed["id"], std::stoi(args[1]));
    EXPECT_EQ(parsed["leds"], std::stoi(args[3]));
    EXPECT_EQ(parsed["time"], std::stod(args[5]));
    EXPECT_EQ(hex_of_rgb_json(parsed["rgb"]) + "\n", text.out);
  }

  const std::vector<std::string> bar{"bar", "--leds", "10", "--current", "4", "--target", "10", "--last", "2", "--color-order", "grb"};
  Finished bar_text = run_lab(bar);
  auto bar_args = bar;
  bar_args.push_back("--json");
  Finished bar_json = run_lab(bar_args);
  ASSERT_EQ(bar_json.status, 0) << bar_json.err;
  Json parsed = Json::parse(bar_json.out);
  std::string lines;
  // One line per frame, the same layout as the text output, so both runs can be compared as whole
  // strings, final bar included.
  for (const Json& frame : parsed["frames"]) lines += hex_of_rgb_json(frame) + "\n";
  EXPECT_EQ(lines, bar_text.out);
  EXPECT_EQ(parsed["lit"], 4);
  // From 2 lit to 4, the first LED takes 8 steps and the second 7.
  EXPECT_EQ(parsed["drop_frames"], 15);
  // Given as "grb" and reported in capitals.
  EXPECT_EQ(parsed["color_order"], "GRB");

  Finished list = run_lab({"list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  Json effects_json = Json::parse(list.out);
  ASSERT_EQ(effects_json.size(), 125u);
  for (const auto& e : effects::catalogue()) {
    // The array is indexed by effect id, and the check of "id" right below confirms that position
    // and id agree.
    const Json& entry = effects_json[static_cast<std::size_t>(e.id)];
    EXPECT_EQ(entry["id"], e.id);
    EXPECT_EQ(entry["name"], std::string(e.name));
    EXPECT_EQ(entry["uses_color"], e.uses_color);
  }
  // The short segments the effects page lists.
  EXPECT_EQ(effects_json[10]["no_frame_at_leds"], Json::array({2}));
  EXPECT_EQ(effects_json[27]["no_frame_at_leds"], Json::array({1}));
  EXPECT_EQ(effects_json[40]["no_frame_at_leds"], Json::array({3}));
  EXPECT_EQ(effects_json[86]["no_frame_at_leds"], Json::array({1, 2}));
  EXPECT_EQ(effects_json[0]["no_frame_at_leds"], Json::array());
}

// Capitals, underscores for blanks and blanks around the name make no difference, so "Theater
// chase" and "THEATER_CHASE" are both 13. An id past 124 is no error: it draws effect 0 with
// status 0 and says so on standard error.
TEST(EffectsLab, NamesAndIdsDrawTheSameFramesAndIdsAbove124AreSolid) {
  struct Case {
    std::string given;
    std::string id;
    bool note;
  };
  const Case cases[] = {{"rainbow", "9", false},          {"Theater chase", "13", false}, {"THEATER_CHASE", "13", false},
                        {" larson_scanner ", "40", false}, {"125", "0", true},            {"4000", "0", true}};
  for (const Case& c : cases) {
    Finished by_name = run_lab({"frame", c.given, "--leds", "12", "--time", "1.25"});
    Finished by_id = run_lab({"frame", c.id, "--leds", "12", "--time", "1.25"});
    // Without this check two failing runs would pass the next comparison, since both would print
    // nothing.
    EXPECT_EQ(by_name.status, 0) << c.given << ": " << by_name.err;
    EXPECT_EQ(by_name.out, by_id.out) << c.given;
    EXPECT_EQ(by_name.err.find("drawn as Solid (0), as the connector draws it") != std::string::npos, c.note)
        << c.given << ": " << by_name.err;
  }
  // No --time is time 0.
  EXPECT_EQ(run_lab({"frame", "9", "--leds", "12"}).out, run_lab({"frame", "9", "--leds", "12", "--time", "0"}).out);
}

TEST(EffectsLab, NoSubcommandPrintsTheUsageAndStatusTwo) {
  Finished run = run_lab({});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("Usage: velarix-effects"), std::string::npos) << run.err;
  // The two blanks before and the one after tie the match to an entry in the command list, not to
  // the word somewhere in a sentence.
  for (const char* command : {"list", "frame", "strip", "bar", "gallery", "play"})
    EXPECT_NE(run.err.find(std::string("  ") + command + " "), std::string::npos) << command;
}

// --- watch, on a pseudo-terminal as a user's terminal would run it.

struct PtyRun {
  int status = -1;
  std::string output;  // standard output and error, as the terminal shows them
};

// Runs the lab on a 100-column pseudo-terminal; Ctrl+C (SIGINT) after `interrupt_after` s, once
// something was drawn.
PtyRun run_in_pty(const std::vector<std::string>& args, bool truecolor, std::optional<double> interrupt_after) {
  int master = -1;
  // 24 rows by 100 columns. An LED takes two columns, so the widest row drawn in these tests, 12
  // LEDs, needs 24 and does not wrap.
  winsize size{24, 100, 0, 0};
  // forkpty puts all three of the child's standard streams on the new terminal, so output and
  // error arrive merged, in the order they were written.
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    // Set or removed in the child only, so the colour mode depends on the test and not on the
    // terminal the tests were started from.
    if (truecolor)
      setenv("COLORTERM", "truecolor", 1);
    else
      unsetenv("COLORTERM");
    std::vector<char*> argv{const_cast<char*>(LAB.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  PtyRun run;
  // Has to come before the loop: kill with a pid of -1 would signal every process the user is
  // allowed to signal.
  if (pid < 0) return run;
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  bool interrupted = false;
  for (;;) {
    // Waiting for a first background colour as well as for the time keeps the signal from arriving
    // before a slow lab has drawn. The flag makes sure it is sent once.
    if (interrupt_after && !interrupted && elapsed() >= *interrupt_after && run.output.find("\x1b[48") != std::string::npos) {
      kill(pid, SIGINT);
      interrupted = true;
    }
    // Ends a run that hangs: after 15 s the lab is killed, the read below then fails, and the
    // status becomes 128 + 9 = 137.
    if (elapsed() > 15) kill(pid, SIGKILL);
    pollfd fd{master, POLLIN, 0};
    // The short timeout brings the loop back to the two time checks above even while the lab
    // prints nothing.
    if (poll(&fd, 1, 50) <= 0) continue;
    char buf[65536];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child and its terminal are gone
    run.output.append(buf, static_cast<std::size_t>(n));
  }
  close(master);
  int st = 0;
  waitpid(pid, &st, 0);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return run;
}

// Counts matches that do not overlap, going on after the end of each: "aa" occurs twice in "aaaa".
// `what` must not be empty, or the search would never move forward.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(EffectsLabWatch, DrawsInPlaceUntilCtrlCAndRestoresTheCursor) {
  effects::Random rng;
  const std::vector<std::uint8_t> solid = render(0, 6, {32, 64, 96}, 128, 0, rng);
  // One row as the terminal gets it: back to the start of the line, two blanks per LED on a 24-bit
  // background, then a colour reset and an erase to the end of the line. Solid does not change
  // with time, so this one string stands for every frame.
  std::string frame = "\r";
  for (int i = 0; i < 6; ++i)
    frame += "\x1b[48;2;" + std::to_string(solid[3 * i]) + ";" + std::to_string(solid[3 * i + 1]) + ";" +
             std::to_string(solid[3 * i + 2]) + "m  ";
  frame += "\x1b[0m\x1b[K";

  PtyRun run = run_in_pty({"watch", "solid", "--leds", "6", "--color", "#204060"}, true, 1.0);
  EXPECT_EQ(run.status, 0) << run.output;
  // The first hide and the last show are taken, so the check further down, that the last frame
  // comes before the show, covers the whole drawing.
  const std::size_t hidden = run.output.find("\x1b[?25l"), shown = run.output.rfind("\x1b[?25h");
  ASSERT_NE(hidden, std::string::npos) << run.output;
  ASSERT_NE(shown, std::string::npos) << "the cursor is not shown again: " << run.output;
  const std::size_t frames = count_of(run.output, frame);
  // About 20 a second for about a second, on however loaded a machine.
  EXPECT_GE(frames, 5u) << run.output;
  EXPECT_LE(frames, 60u);
  // Counts all rows that begin with a background colour. If one had other colours or were cut
  // short, it would be in this count but not in `frames`.
  EXPECT_EQ(count_of(run.output, "\r\x1b[48"), frames) << "every frame is the Solid row";
  EXPECT_LT(run.output.rfind(frame), shown);
  EXPECT_NE(run.output.find("Stopped: " + std::to_string(frames) + " frames drawn."), std::string::npos) << run.output;
}

TEST(EffectsLabWatch, WithoutTrueColour256ColoursAndFailedFramesMarked) {
  // Full red at brightness 255 is xterm's colour 196; --seconds ends it by itself.
  PtyRun red = run_in_pty({"watch", "0", "--leds", "3", "--color", "#ff0000", "--brightness", "255", "--seconds", "0.3"},
                          false, std::nullopt);
  EXPECT_EQ(red.status, 0) << red.output;
  // In xterm's 6 x 6 x 6 colour cube full red is 16 + 36 * 5 = 196. The sequence is repeated for
  // each of the three LEDs.
  EXPECT_NE(red.output.find("\r\x1b[48;5;196m  \x1b[48;5;196m  \x1b[48;5;196m  \x1b[0m"), std::string::npos) << red.output;
  EXPECT_EQ(red.output.find("\x1b[48;2;"), std::string::npos);
  EXPECT_NE(red.output.find("Done: "), std::string::npos) << red.output;

  PtyRun scan = run_in_pty({"watch", "scan", "--leds", "2", "--seconds", "0.2"}, true, std::nullopt);
  EXPECT_EQ(scan.status, 0) << scan.output;
  // A failed frame shows two magenta x characters on black per LED, so it cannot be taken for a
  // dark frame. The run goes on and ends with status 0.
  EXPECT_NE(scan.output.find("\x1b[38;2;255;0;255m\x1b[48;2;0;0;0mxx"), std::string::npos) << scan.output;
  EXPECT_NE(scan.output.find("Error renderizando efecto: " + render_failure(10, 2, 0)), std::string::npos) << scan.output;
}

TEST(EffectsLabWatch, FailedFramesAreCountedPerReason) {
  // Halloween eyes on 2 LEDs fails but in its dark half second of every 2 s, which it draws.
  PtyRun run = run_in_pty({"watch", "halloween_eyes", "--leds", "2", "--seconds", "2.5"}, true, std::nullopt);
  ASSERT_EQ(run.status, 0) << run.output;
  // The two kinds of row are told apart by their first escape code: a failed one starts with a
  // magenta foreground, a drawn one with a background colour.
  const std::size_t failed = count_of(run.output, "\r\x1b[38;2;255;0;255m"), drawn = count_of(run.output, "\r\x1b[48;2;");
  ASSERT_GT(failed, 0u) << run.output;
  ASSERT_GT(drawn, 0u) << run.output;
  // "frames drawn" in the closing line takes in the failed ones too, so the total is the sum of
  // both counts.
  const std::string total = std::to_string(failed + drawn);
  EXPECT_NE(run.output.find("Done: " + total + " frames drawn."), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(std::to_string(failed) + " of " + total + " frames failed"), std::string::npos) << run.output;
  // The identical reason is printed once with its count. The line ends in \r\n because the
  // terminal puts a carriage return before each newline.
  EXPECT_NE(run.output.find("  Error renderizando efecto: " + render_failure(82, 2, 0) + " (" + std::to_string(failed) +
                            " frames)\r\n"),
            std::string::npos)
      << run.output;
}

// Not a terminal: one line per frame as `strip` prints into a pipe, the hex alone on standard
// output, so a script can read the effect live.
TEST(EffectsLabWatch, IntoAPipeItPrintsOneHexLinePerFrame) {
  Finished red = run_lab({"watch", "0", "--leds", "3", "--color", "#ff0000", "--seconds", "0.5"});
  ASSERT_EQ(red.status, 0) << red.err;
  EXPECT_EQ(red.out.find('\x1b'), std::string::npos) << red.out;
  effects::Random rng;
  const std::string line = hex(render(0, 3, {255, 0, 0}, 128, 0, rng)) + "\n";
  const std::size_t lines = count_of(red.out, "\n");
  EXPECT_GE(lines, 3u) << red.err;
  // Equal counts mean that each line is this exact frame, so no heading or note has slipped into
  // the data.
  EXPECT_EQ(count_of(red.out, line), lines) << red.out;
  EXPECT_NE(red.err.find("Done: " + std::to_string(lines) + " frames drawn."), std::string::npos) << red.err;

  Finished scan = run_lab({"watch", "scan", "--leds", "2", "--seconds", "0.3"});
  ASSERT_EQ(scan.status, 0) << scan.err;
  const std::string failed = "Error renderizando efecto: " + render_failure(10, 2, 0) + "\n";
  const std::size_t scan_lines = count_of(scan.out, "\n");
  EXPECT_GE(scan_lines, 2u) << scan.err;
  // The message takes the place of the hex on standard output, which keeps one line per frame for
  // a script that counts them.
  EXPECT_EQ(count_of(scan.out, failed), scan_lines) << scan.out;
  EXPECT_NE(scan.err.find(std::to_string(scan_lines) + " of " + std::to_string(scan_lines) + " frames failed"),
            std::string::npos)
      << scan.err;
}

// A pipe that nobody reads, full from the start: every write would wait for ever, and a stop
// must still end the lab.
TEST(EffectsLabWatch, IntoAPipeNobodyReadsCtrlCAndSigtermStillEndIt) {
  for (int sig : {SIGTERM, SIGINT}) {
    ChildProcess child({LAB, "watch", "rainbow", "--leds", "300"}, environment_without({}), "/",
                       ChildProcess::Output::full);
    // The second shows that the lab does not end just because it cannot write, and gives it time
    // to get stuck in a write before the signal comes.
    ASSERT_FALSE(child.wait_for_exit(1.0)) << "ended by itself: " << strsignal(sig);
    child.signal(sig);
    // Being stopped is the normal end of `watch`, so the status is 0, unlike a `strip` that is
    // interrupted during its write and ends by the signal.
    EXPECT_EQ(child.wait_for_exit(10), std::optional<int>(0)) << strsignal(sig);
  }
}

// --- play, against a WLED device on loopback with its DDP receiver on port 4048.

const Json TWO_SEGMENTS = Json::parse(R"({"on":true,"seg":[{"id":0,"start":0,"stop":10},{"id":1,"start":20,"stop":32}]})");

struct Datagram {
  std::uint32_t offset;  // bytes
  std::vector<std::uint8_t> data;
};

// Collects datagrams until there is a silence: the first may take up to first_timeout, each later
// one 0.3 s, several times the 50 ms between frames. Tests call it after the lab has ended, so the
// silence means the end of the stream.
std::vector<Datagram> drain(UdpReceiver& ddp, double first_timeout) {
  std::vector<Datagram> got;
  double timeout = first_timeout;
  while (auto d = ddp.receive_ddp(timeout)) {
    timeout = 0.3;
    // The receiver gives the position as an LED number; three channels per LED turn it into bytes,
    // so LED 20 is offset 60.
    got.push_back({d->first_led * 3, std::move(d->data)});
  }
  return got;
}

TEST(EffectsLabPlay, StreamsToTheSegmentAtTheRenderLoopsPaceUntilItsSeconds) {
  FakeWled wled(TWO_SEGMENTS);
  ChildProcess child({LAB, "play", "0", "--device", wled.url(), "--segment", "1", "--color", "#204060", "--seconds", "2"},
                     environment_without({}), "/");
  auto status = child.wait_for_exit(15);
  ASSERT_EQ(status, std::optional<int>(0)) << child.output();
  // The lab's last words may be collected a little after its exit is seen, hence a wait and not a
  // single look.
  EXPECT_TRUE(wait_until([&] { return child.output_has("Nothing was restored"); }, 2)) << child.output();

  std::vector<Datagram> frames = drain(wled.ddp(), 1.0);
  // A pass and then a 50-ms pause: at most 41 frames in 2 s, and on loopback close to that.
  EXPECT_GE(frames.size(), 20u);
  EXPECT_LE(frames.size(), 41u);
  effects::Random rng;
  // Segment 1 runs from LED 20 up to but not including 32, which makes 12 LEDs.
  const std::string solid = hex(render(0, 12, {32, 64, 96}, 128, 0, rng));
  for (const Datagram& d : frames) {
    EXPECT_EQ(d.offset, 20u * 3);  // segment 1 starts at LED 20
    EXPECT_EQ(hex(d.data), solid);
  }
  // The lab's own count must equal the datagrams received, so this fails if a frame is lost, split
  // or counted twice.
  EXPECT_TRUE(child.output_has(std::to_string(frames.size()) + " frames sent")) << child.output();
}

TEST(EffectsLabPlay, PreviewDrawsEveryFrameSent) {
  FakeWled wled(TWO_SEGMENTS);
  PtyRun run = run_in_pty({"play", "0", "--device", wled.url(), "--segment", "1", "--color", "#204060", "--seconds", "1",
                           "--preview"},
                          true, std::nullopt);
  ASSERT_EQ(run.status, 0) << run.output;
  const std::size_t sent = drain(wled.ddp(), 1.0).size();
  effects::Random rng;
  const std::vector<std::uint8_t> solid = render(0, 12, {32, 64, 96}, 128, 0, rng);
  std::string frame = "\r";
  for (int i = 0; i < 12; ++i)
    frame += "\x1b[48;2;" + std::to_string(solid[3 * i]) + ";" + std::to_string(solid[3 * i + 1]) + ";" +
             std::to_string(solid[3 * i + 2]) + "m  ";
  EXPECT_GE(sent, 10u);
  // Solid gives the same row each time, so the number of matches is the number of frames
  // previewed. It must equal the datagrams that reached the device.
  EXPECT_EQ(count_of(run.output, frame), sent) << run.output;
  EXPECT_NE(run.output.find(std::to_string(sent) + " frames sent"), std::string::npos) << run.output;
  EXPECT_NE(run.output.rfind("\x1b[?25h"), std::string::npos);
}

TEST(EffectsLabPlay, CtrlCEndsIt) {
  FakeWled wled(TWO_SEGMENTS);
  ChildProcess child({LAB, "play", "9", "--device", wled.url(), "--segment", "0"}, environment_without({}), "/");
  // The first datagram proves that the stream is running, so the signal stops a lab at work and
  // not one still starting up.
  ASSERT_TRUE(wled.ddp().receive(10.0)) << child.output();
  ASSERT_FALSE(child.wait_for_exit(0.3)) << "stopped by itself: " << child.output();
  child.signal(SIGINT);
  EXPECT_EQ(child.wait_for_exit(5), std::optional<int>(0)) << child.output();
  EXPECT_TRUE(wait_until([&] { return child.output_has("Stopped after"); }, 2)) << child.output();
}

TEST(EffectsLabPlay, IntoAPipeNobodyReadsSigtermStillEndsIt) {
  FakeWled wled(TWO_SEGMENTS);
  ChildProcess child({LAB, "play", "9", "--device", wled.url(), "--segment", "0", "--preview"}, environment_without({}), "/",
                     ChildProcess::Output::full);
  ASSERT_FALSE(child.wait_for_exit(1.0)) << "ended by itself";
  child.signal(SIGTERM);
  // Only the end itself is required here; the exit status is left open.
  EXPECT_TRUE(child.wait_for_exit(10));
}

TEST(EffectsLabPlay, AnUnreachableDeviceOrAMissingSegmentIsOneLineAndAFailure) {
  FakeWled wled(TWO_SEGMENTS);
  struct Case {
    std::string url;
    std::string segment;
    std::string says;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_tcp_port()), "0", "cannot read the state of http://127.0.0.1:"},
      {wled.url(), "7", " has no segment 7 (its segments: 0, 1)"},
  };
  for (const Case& c : cases) {
    Finished run = run_lab({"play", "0", "--device", c.url, "--segment", c.segment, "--seconds", "1"});
    // Both failures show up only when the device is asked, so they have status 1 and not the 2 of
    // a bad argument.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // Checked after both cases, so the missing segment must be found before the first frame goes
  // out.
  EXPECT_FALSE(wled.ddp().receive(0.2)) << "nothing is sent";
}

// The arguments are judged before a file or device is touched: several cases name paths that do
// not exist or an address with no device, and must still end with 2 and the message about the
// option.
TEST(EffectsLab, BadArgumentsAreOneLineAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // In the oversized picture, 21832 LEDs at scale 32 are 698624 pixels across, and 73 s at 20
  // frames a second are 1460 rows, or 46720 pixels down.
  const Case cases[] = {
      {{"frame", "rainbows", "--leds", "5", "--time", "0"}, "unknown effect id 'rainbows'"},
      {{"strip", "-1", "--leds", "5"}, "unknown effect id '-1'"},
      {{"frame", "0", "--leds", "0", "--time", "0"}, "--leds must be a whole number from 1 to "},
      {{"strip", "0", "--leds=-4"}, "--leds must be a whole number from 1 to "},
      {{"bar", "--leds", "ten", "--current", "1", "--target", "2"}, "--leds must be a whole number"},
      {{"frame", "0", "--leds", "5", "--time", "0", "--color", "green"}, "--color must be a colour text"},
      {{"play", "0", "--device", "127.0.0.1", "--segment", "0", "--color", "#12345"}, "--color must be a colour text"},
      {{"frame", "0", "--leds", "5", "--time", "0", "--brightness", "256"}, "--brightness must be a whole number from 0 to 255"},
      {{"strip", "0", "--leds", "5", "--brightness=-1"}, "--brightness must be a whole number from 0 to 255"},
      {{"bar", "--leds", "5", "--current", "1", "--target", "2", "--gradient", "#22c55e,#xyz"}, "--gradient must be"},
      {{"frame", "0", "--leds", "5", "--time", "soon"}, "--time must be a number"},
      {{"frame", "0"}, "--leds is required"},
      {{"strip", "1", "--leds", "5", "--out", "x.jpg"}, "--out must name a .png file (the space-time picture) or a .gif file"},
      {{"bar", "--leds", "5", "--current", "1", "--target", "2", "--out", "bar"}, "--out must name a .png file"},
      {{"gallery", "--out", "/nonexistent", "--format", "webp"}, "--format must be png, gif or both, got 'webp'"},
      {{"gallery", "--out", "/nonexistent", "--leds", "0"}, "--leds must be a whole number from 1 to "},
      // One number rule for every option: decimal, nothing else.
      {{"frame", "0", "--leds", "5", "--time", "0x10"}, "--time must be a number"},
      {{"frame", "0", "--leds", "0x10", "--time", "0"}, "--leds must be a whole number"},
      {{"strip", "0", "--leds", "5", "--seconds", "1e1"}, "--seconds must be a number"},
      {{"bar", "--leds", "5", "--current", "INF", "--target", "2"}, "--current must be a number"},
      // Within the LED and frame bounds, but 32 gigapixels as a picture.
      {{"strip", "0", "--leds", "21832", "--seconds", "73", "--scale", "32", "--out", "/nonexistent/x.png"},
       "that picture would be 698624 x 46720 pixels, more than 100000000"},
      {{"frame", "0", "--leds", "5", "--time", "0", "--fast"}, "--fast"},
  };
  for (const Case& c : cases) {
    Finished run = run_lab(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(run.status, 2) << shown << run.err;
    EXPECT_EQ(run.out, "") << shown;
    EXPECT_EQ(run.err.rfind("velarix-effects: ", 0), 0u) << shown << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << shown << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << shown << run.err;
  }
}

}  // namespace
}  // namespace velarix::test
