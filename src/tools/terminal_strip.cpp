/*
 * Redraws one row of LEDs in place on a terminal using escape sequences. draw and draw_failed turn
 * a Frame into ready-made cells, and put joins them into one string that first moves the cursor
 * back over the previous Frame. A mutex covers put and finish, so they may come from different
 * threads; once finish has run, later Frames are dropped.
 */
#include "tools/terminal_strip.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/picture.hpp"

namespace velarix::tools {

namespace {

constexpr const char* HIDE_CURSOR = "\x1b[?25l";
constexpr const char* SHOW_CURSOR = "\x1b[?25h";
constexpr const char* RESET = "\x1b[0m";

// The levels of xterm's colour cube.
constexpr int CUBE[6] = {0, 95, 135, 175, 215, 255};

// The strict comparison keeps the lower level on a tie: 115 is 20 away from both 95 and 135 and
// gives level 1.
int nearest_cube_level(int value) {
  int best = 0;
  for (int i = 1; i < 6; ++i)
    if (std::abs(value - CUBE[i]) < std::abs(value - CUBE[best])) best = i;
  return best;
}

int distance2(int r1, int g1, int b1, int r2, int g2, int b2) {
  return (r1 - r2) * (r1 - r2) + (g1 - g2) * (g1 - g2) + (b1 - b2) * (b1 - b2);
}

}  // namespace

ColorDepth terminal_color_depth() {
  const char* colorterm = std::getenv("COLORTERM");
  if (colorterm && (std::strcmp(colorterm, "truecolor") == 0 || std::strcmp(colorterm, "24bit") == 0))
    return ColorDepth::truecolor;
  return ColorDepth::palette256;
}

int terminal_columns(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

int xterm_256_index(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const int ri = nearest_cube_level(r), gi = nearest_cube_level(g), bi = nearest_cube_level(b);
  const int cube_index = 16 + 36 * ri + 6 * gi + bi;
  // The grey ramp, 232-255: 8, 18, ..., 238.
  const int mean = (r + g + b) / 3;
  // Adding 5 rounds to the nearest step, and the clamp holds very dark or bright means on the
  // ramp. For 100,100,100 the step is 97 / 10 = 9, grey 98, at squared distance 12; the cube's
  // 95,95,95 is at 75, so the result is 241. A tie goes to the cube.
  const int grey_step = std::clamp((mean - 8 + 5) / 10, 0, 23);
  const int grey = 8 + 10 * grey_step;
  if (distance2(r, g, b, grey, grey, grey) < distance2(r, g, b, CUBE[ri], CUBE[gi], CUBE[bi])) return 232 + grey_step;
  return cube_index;
}

TerminalStrip::TerminalStrip(std::ostream& out, ColorDepth depth, int columns)
    : out_(out), depth_(depth), per_line_(std::max(1, columns / 2)) {
  out_ << HIDE_CURSOR << std::flush;
}

TerminalStrip::~TerminalStrip() { finish(); }

std::string TerminalStrip::cell(std::uint8_t r, std::uint8_t g, std::uint8_t b, const char* text) const {
  char code[48];
  if (depth_ == ColorDepth::truecolor)
    std::snprintf(code, sizeof code, "\x1b[48;2;%d;%d;%dm%s", r, g, b, text);
  else
    std::snprintf(code, sizeof code, "\x1b[48;5;%dm%s", xterm_256_index(r, g, b), text);
  return code;
}

void TerminalStrip::draw(std::span<const std::uint8_t> rgb) {
  std::vector<std::string> cells;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) cells.push_back(cell(rgb[i], rgb[i + 1], rgb[i + 2], "  "));
  put(cells);
}

void TerminalStrip::draw_failed(int leds) {
  const std::string one =
      (depth_ == ColorDepth::truecolor ? std::string("\x1b[38;2;255;0;255m") : std::string("\x1b[38;5;201m")) +
      cell(MARKER_BACKGROUND.r, MARKER_BACKGROUND.g, MARKER_BACKGROUND.b, "xx");
  put(std::vector<std::string>(static_cast<std::size_t>(std::max(0, leds)), one));
}

void TerminalStrip::put(const std::vector<std::string>& cells) {
  std::lock_guard guard(mutex_);
  if (finished_) return;
  // Back to the first line of the Frame on screen, then over it.
  std::string frame;
  // The cursor rests on the Frame's last line, so it climbs one line less than were drawn: 100
  // LEDs at 40 per line fill 3 lines, and the next Frame goes up 2.
  if (lines_ > 1) frame += "\x1b[" + std::to_string(lines_ - 1) + "A";
  frame += "\r";
  int lines = 1;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0 && i % static_cast<std::size_t>(per_line_) == 0) {
      // Reset before erasing to the end of the line, since many terminals erase with the current
      // background colour.
      frame += std::string(RESET) + "\x1b[K\n";
      ++lines;
    }
    frame += cells[i];
  }
  frame += std::string(RESET) + "\x1b[K";
  out_ << frame << std::flush;
  lines_ = lines;
  ++frames_;
}

void TerminalStrip::finish() {
  std::lock_guard guard(mutex_);
  if (finished_) return;
  finished_ = true;
  // The newline moves the prompt below the row, and is left out when no Frame was drawn.
  out_ << RESET << (frames_ > 0 ? "\n" : "") << SHOW_CURSOR << std::flush;
}

}  // namespace velarix::tools
