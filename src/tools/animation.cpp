/*
 * Turns a picture of LED rows into an endlessly looping GIF with one frame per row, each LED drawn
 * as a square block of pixels. The palette is built first from the whole picture, since one colour
 * table serves all frames, and then only read while frames are written. Encoding goes through
 * giflib into a FILE supplied by the file-replacing helper. Failures inside giflib travel back as
 * false plus a reason text.
 */
#include "tools/animation.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "tools/out_file.hpp"

namespace velarix::tools {

namespace {

// Levels per channel when the frames hold more colours than a GIF palette: 6 x 7 x 6 = 252,
// green finer because the eye is. The background takes one of the four entries left.
constexpr int CUBE_R = 6, CUBE_G = 7, CUBE_B = 6;

// Nearest cube level for a channel byte: with 6 levels, 128 gives 128 * 5 / 255 = 2.51, so level
// 3, which level_value turns back into 153.
int level(std::uint8_t value, int levels) {
  return static_cast<int>(std::nearbyint(value * (levels - 1) / 255.0));
}

std::uint8_t level_value(int index, int levels) {
  return static_cast<std::uint8_t>(std::nearbyint(index * 255.0 / (levels - 1)));
}

// The colour table and how a colour finds its entry in it.
class Palette {
 public:
  // The background goes in first, so an exact palette has it at index 0. Marker colours take
  // entries only when some row failed, and they too can push the count past 256 and force the
  // cube.
  explicit Palette(const Picture& picture) {
    bool failed = false;
    add(packed(GIF_BACKGROUND));
    for (const PictureRow& row : picture.rows) {
      if (row.failed()) {
        failed = true;
        continue;
      }
      for (std::size_t i = 0; exact_ && i + 2 < row.rgb.size(); i += 3) add(packed(row.rgb[i], row.rgb[i + 1], row.rgb[i + 2]));
    }
    if (failed) {
      add(packed(MARKER_COLOR));
      add(packed(MARKER_BACKGROUND));
    }
    if (exact_) return;
    // The cube replaces the colours gathered so far. Its nesting order, red outermost and blue
    // innermost, must match the arithmetic in index_of.
    colours_.clear();
    for (int r = 0; r < CUBE_R; ++r)
      for (int g = 0; g < CUBE_G; ++g)
        for (int b = 0; b < CUBE_B; ++b)
          colours_.push_back(packed(level_value(r, CUBE_R), level_value(g, CUBE_G), level_value(b, CUBE_B)));
    // The cube fills 0 to 251, so the background lands on 252.
    background_ = static_cast<std::uint8_t>(colours_.size());
    colours_.push_back(packed(GIF_BACKGROUND));
  }

  bool exact() const { return exact_; }

  std::uint8_t index_of(std::uint32_t colour) const {
    // Throws std::out_of_range for a colour the constructor did not add, so an exact palette only
    // serves the picture it was built from.
    if (exact_) return index_.at(colour);
    if (colour == packed(GIF_BACKGROUND)) return background_;
    int r = level(static_cast<std::uint8_t>(colour >> 16), CUBE_R);
    int g = level(static_cast<std::uint8_t>(colour >> 8), CUBE_G);
    int b = level(static_cast<std::uint8_t>(colour), CUBE_B);
    // White has levels 5, 6 and 5, giving (5 * 7 + 6) * 6 + 5 = 251, the last cube entry.
    return static_cast<std::uint8_t>((r * CUBE_G + g) * CUBE_B + b);
  }

  // GIF colour tables come in powers of two.
  ColorMapObject* make_map() const {
    // Five colours give a table of 8 and the cube's 253 give 256; the spare entries are black. The
    // caller frees the map.
    int size = 2;
    while (size < static_cast<int>(colours_.size())) size *= 2;
    ColorMapObject* map = GifMakeMapObject(size, nullptr);
    if (!map) throw std::runtime_error("out of memory");
    for (int i = 0; i < size; ++i) {
      std::uint32_t c = i < static_cast<int>(colours_.size()) ? colours_[static_cast<std::size_t>(i)] : 0;
      map->Colors[i] = {static_cast<GifByteType>(c >> 16), static_cast<GifByteType>(c >> 8), static_cast<GifByteType>(c)};
    }
    return map;
  }

 private:
  void add(std::uint32_t colour) {
    if (!exact_ || index_.count(colour)) return;
    // Only a 257th distinct colour gets here, because known ones returned above; indices therefore
    // always fit a byte.
    if (colours_.size() == 256) {
      exact_ = false;
      return;
    }
    index_.emplace(colour, static_cast<std::uint8_t>(colours_.size()));
    colours_.push_back(colour);
  }

  bool exact_ = true;
  std::vector<std::uint32_t> colours_;
  std::unordered_map<std::uint32_t, std::uint8_t> index_;
  std::uint8_t background_ = 0;
};

// Which pixels of an LED's square its disc covers.
std::vector<bool> disc_mask(int scale) {
  std::vector<bool> mask(static_cast<std::size_t>(scale) * static_cast<std::size_t>(scale), true);
  // Below 4 pixels a side the LED stays a full square. At 4, the centre is 1.5 and the radius
  // 1.68, so only the four corners are cut.
  if (scale < 4) return mask;
  const double centre = (scale - 1) / 2.0, radius = scale * 0.42;
  for (int y = 0; y < scale; ++y)
    for (int x = 0; x < scale; ++x)
      mask[static_cast<std::size_t>(y * scale + x)] = (x - centre) * (x - centre) + (y - centre) * (y - centre) <= radius * radius;
  return mask;
}

// Giflib's output callback: UserData is the FILE given to EGifOpen, and a short count tells giflib
// that the write failed.
int write_to_file(GifFileType* gif, const GifByteType* bytes, int length) {
  auto* file = static_cast<std::FILE*>(gif->UserData);
  return static_cast<int>(std::fwrite(bytes, 1, static_cast<std::size_t>(length), file));
}

// Cleans up on early exits, where the close error no longer matters. It frees giflib's state but
// leaves the FILE open, as that belongs to the caller.
struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    EGifCloseFile(gif, &error);
  }
};

bool put_loop_forever(GifFileType* gif) {
  static const GifByteType NETSCAPE[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
  static const GifByteType FOREVER[] = {1, 0, 0};  // sub-block 1: loop count 0, for ever
  return EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
         EGifPutExtensionBlock(gif, sizeof NETSCAPE, NETSCAPE) == GIF_OK &&
         EGifPutExtensionBlock(gif, sizeof FOREVER, FOREVER) == GIF_OK && EGifPutExtensionTrailer(gif) == GIF_OK;
}

struct Frames {
  const Picture& picture;
  const Palette& palette;
  int scale;
  int delay_cs;
};

// Appends one full-canvas frame, so it covers the previous one completely without any disposal.
// `line` is scratch space reused between frames and must hold at least leds * scale pixels.
bool put_frame(GifFileType* gif, const Frames& f, const PictureRow& row, const std::vector<bool>& mask,
               std::vector<GifPixelType>& line) {
  GraphicsControlBlock gcb{DISPOSE_DO_NOT, false, f.delay_cs, NO_TRANSPARENT_COLOR};
  GifByteType extension[4];
  EGifGCBToExtension(&gcb, extension);
  const int width = f.picture.leds * f.scale;
  if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, sizeof extension, extension) != GIF_OK ||
      EGifPutImageDesc(gif, 0, 0, width, f.scale, false, nullptr) != GIF_OK)
    return false;
  const GifPixelType background = f.palette.index_of(packed(GIF_BACKGROUND));
  for (int y = 0; y < f.scale; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint32_t colour;
      if (row.failed()) {
        // A failed row becomes a one-pixel checkerboard across the whole strip, gaps between discs
        // included; its rgb data is not read.
        colour = packed((x + y) % 2 == 0 ? MARKER_COLOR : MARKER_BACKGROUND);
      } else if (!mask[static_cast<std::size_t>(y * f.scale + x % f.scale)]) {
        line[static_cast<std::size_t>(x)] = background;
        continue;
      } else {
        // At scale 10, x = 37 is column 7 of LED 3, whose colour starts at byte 9.
        const std::uint8_t* p = &row.rgb[3 * static_cast<std::size_t>(x / f.scale)];
        colour = packed(p[0], p[1], p[2]);
      }
      line[static_cast<std::size_t>(x)] = f.palette.index_of(colour);
    }
    if (EGifPutLine(gif, line.data(), width) != GIF_OK) return false;
  }
  return true;
}

bool write_frames(std::FILE* file, const Frames& f, std::string& reason) {
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(EGifOpen(file, write_to_file, &error));
  if (!gif) {
    reason = GifErrorString(error);
    return false;
  }
  // Must precede the screen descriptor, which writes the version header; the extensions used below
  // need GIF89a.
  EGifSetGifVersion(gif.get(), true);
  ColorMapObject* map = f.palette.make_map();
  int put = EGifPutScreenDesc(gif.get(), f.picture.leds * f.scale, f.scale, 8, f.palette.index_of(packed(GIF_BACKGROUND)), map);
  // Giflib keeps its own copy of the map, so it can be freed whether or not the call succeeded.
  GifFreeMapObject(map);
  bool ok = put == GIF_OK && put_loop_forever(gif.get());
  const std::vector<bool> mask = disc_mask(f.scale);
  std::vector<GifPixelType> line(static_cast<std::size_t>(f.picture.leds) * static_cast<std::size_t>(f.scale));
  for (std::size_t r = 0; ok && r < f.picture.rows.size(); ++r) ok = put_frame(gif.get(), f, f.picture.rows[r], mask, line);
  if (!ok) {
    const char* text = GifErrorString(gif->Error);
    reason = text ? text : "write failed";
    return false;
  }
  int close_error = 0;
  // Closing writes the GIF trailer, so its result counts as part of the write. Releasing first
  // keeps GifCloser from closing the same handle again.
  if (EGifCloseFile(gif.release(), &close_error) != GIF_OK) {
    const char* text = GifErrorString(close_error);
    reason = text ? text : "write failed";
    return false;
  }
  return true;
}

}  // namespace

// Seconds to GIF hundredths, never under 2: 0.04 gives 4, while 0.005 rounds to 0 and is raised to
// 2.
int gif_delay_cs(double frame_seconds) { return std::max(2, static_cast<int>(std::nearbyint(frame_seconds * 100))); }

GifFacts write_gif(const std::string& path, const Picture& picture, int scale, double frame_seconds) {
  if (picture.leds <= 0 || picture.rows.empty()) throw std::runtime_error("nothing to draw");
  Palette palette(picture);
  Frames frames{picture, palette, scale, gif_delay_cs(frame_seconds)};
  write_file_replacing(path, [&](std::FILE* file, std::string& reason) { return write_frames(file, frames, reason); });
  return {static_cast<std::int64_t>(picture.leds) * scale, scale, static_cast<std::int64_t>(picture.rows.size()),
          palette.exact()};
}

}  // namespace velarix::tools
