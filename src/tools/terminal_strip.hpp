#pragma once
// A live LED row on a terminal: each LED a block of two character cells in its colour, the
// whole row redrawn in place on every Frame, the cursor hidden meanwhile and shown again at
// the end, whatever ends it.
#include <cstdint>
#include <mutex>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace velarix::tools {

enum class ColorDepth { truecolor, palette256 };

// 24-bit colour when the terminal says it has it (COLORTERM is "truecolor" or "24bit"), else
// the 256 colours every current terminal has.
ColorDepth terminal_color_depth();
// The terminal's width in cells, or 80 when it cannot be asked.
int terminal_columns(int fd);

// The xterm 256-colour index nearest to a colour: its 6x6x6 cube or its grey ramp.
int xterm_256_index(std::uint8_t r, std::uint8_t g, std::uint8_t b);

class TerminalStrip {
 public:
  // `columns` bounds a line: a longer row is folded over several lines.
  TerminalStrip(std::ostream& out, ColorDepth depth, int columns);
  ~TerminalStrip();
  TerminalStrip(const TerminalStrip&) = delete;
  TerminalStrip& operator=(const TerminalStrip&) = delete;

  // Draws a Frame (3 bytes per LED) over the one before.
  void draw(std::span<const std::uint8_t> rgb);
  // Draws a Frame that failed as magenta "xx" on black, `leds` of them.
  void draw_failed(int leds);
  // Shows the cursor and leaves the row on screen; the destructor does it if no one did.
  void finish();
  std::int64_t frames_drawn() const { return frames_; }

 private:
  void put(const std::vector<std::string>& cells);
  std::string cell(std::uint8_t r, std::uint8_t g, std::uint8_t b, const char* text) const;

  std::ostream& out_;
  ColorDepth depth_;
  int per_line_;
  int lines_ = 0;  // of the Frame on screen
  std::int64_t frames_ = 0;
  bool finished_ = false;
  std::mutex mutex_;
};

}  // namespace velarix::tools
