/*
 * Turns a Picture into a PNG file, lines of hex or coloured terminal cells. For a PNG, write_png
 * first walks the rows to collect their distinct colours, which settles the pixel format, the bit
 * depth and the size of a single row buffer. Then write_file_replacing calls back into
 * run_png_job, where fill_row expands one image row at a time into that buffer for libpng. An
 * indexed image needs each colour fill_row produces to be in the table already, so both sides
 * build their keys with packed().
 */
#include "tools/picture.hpp"

#include <png.h>

#include <cstdio>
#include <stdexcept>
#include <unordered_map>

#include "effects/render_loop.hpp"
#include "tools/out_file.hpp"

namespace velarix::tools {

namespace {

// What the row filler needs; lives on the caller's stack for the whole write.
struct RowSource {
  const Picture* picture;
  int scale;
  bool palette;
  const std::unordered_map<std::uint32_t, std::uint8_t>* index;
};

// Fills image row y: one byte per pixel (a palette index) or three.
void fill_row(const RowSource& src, std::uint32_t y, std::uint8_t* out) {
  // Integer division repeats a picture row `scale` times: with scale 4, image rows 8 to 11 read
  // rows[2]. The same division on x below widens each LED, so scale must be at least 1.
  const PictureRow& row = src.picture->rows[y / static_cast<std::uint32_t>(src.scale)];
  const std::size_t width = static_cast<std::size_t>(src.picture->leds) * static_cast<std::size_t>(src.scale);
  for (std::size_t x = 0; x < width; ++x) {
    std::uint32_t colour;
    if (row.failed()) {
      colour = packed((x + y) % 2 == 0 ? MARKER_COLOR : MARKER_BACKGROUND);
    } else {
      const std::uint8_t* p = &row.rgb[3 * (x / static_cast<std::size_t>(src.scale))];
      colour = packed(p[0], p[1], p[2]);
    }
    if (src.palette) {
      out[x] = src.index->at(colour);
    } else {
      out[3 * x] = static_cast<std::uint8_t>(colour >> 16);
      out[3 * x + 1] = static_cast<std::uint8_t>(colour >> 8);
      out[3 * x + 2] = static_cast<std::uint8_t>(colour);
    }
  }
}

// Plain data only: libpng reports errors by longjmp, which must not skip a destructor.
struct PngJob {
  std::FILE* file;
  png_uint_32 width;
  png_uint_32 height;
  int bit_depth;
  int color_type;
  const png_color* palette;
  int palette_size;
  const RowSource* rows;
  std::uint8_t* buffer;
  char error[200];
};

// libpng requires that an error handler does not return. The message is copied into the job, cut
// to 199 characters if longer, so that write_png can read it after the jump back to run_png_job.
void on_png_error(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->error, sizeof job->error, "%s", message);
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

bool run_png_job(PngJob& job) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, on_png_error, on_png_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // An error libpng raises in the calls below comes back here with a non-zero value, so both
  // structs are freed in one place. `png` and `info` are set before setjmp and left alone while
  // rows are written, which keeps their values defined after the jump.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, job.file);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, job.width, job.height, job.bit_depth, job.color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (job.palette) png_set_PLTE(png, info, job.palette, job.palette_size);
  png_write_info(png, info);
  // fill_row writes a whole byte per index at any depth; libpng then packs the 1, 2 or 4-bit
  // indices itself.
  if (job.bit_depth < 8) png_set_packing(png);
  for (png_uint_32 y = 0; y < job.height; ++y) {
    fill_row(*job.rows, y, job.buffer);
    png_write_row(png, job.buffer);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

PngFacts write_png(const std::string& path, const Picture& picture, int scale) {
  if (picture.leds <= 0 || picture.rows.empty()) throw std::runtime_error("nothing to draw");
  // Indexed colour when it fits: most effects use few colours, and an index is a third of the
  // bytes to compress.
  std::unordered_map<std::uint32_t, std::uint8_t> index;
  std::vector<png_color> palette;
  bool fits = true;
  auto add = [&](std::uint32_t colour) {
    // Known colours return before the size test, so a full table of 256 still accepts repeats and
    // only a 257th distinct colour switches the picture to RGB.
    if (!fits || index.count(colour)) return;
    if (palette.size() == 256) {
      fits = false;
      return;
    }
    index.emplace(colour, static_cast<std::uint8_t>(palette.size()));
    palette.push_back({static_cast<png_byte>(colour >> 16), static_cast<png_byte>(colour >> 8),
                       static_cast<png_byte>(colour)});
  };
  for (const PictureRow& row : picture.rows) {
    if (row.failed()) {
      add(packed(MARKER_COLOR));
      add(packed(MARKER_BACKGROUND));
      continue;
    }
    for (std::size_t i = 0; fits && i + 2 < row.rgb.size(); i += 3) add(packed(row.rgb[i], row.rgb[i + 1], row.rgb[i + 2]));
  }

  PngFacts facts;
  facts.width = static_cast<std::int64_t>(picture.leds) * scale;
  facts.height = static_cast<std::int64_t>(picture.rows.size()) * scale;
  facts.palette = fits;
  int depth = 8;
  // The smallest depth whose codes cover the palette: 2 colours take 1 bit, 3 take 2, 5 take 4 and
  // 17 take 8.
  if (fits) depth = palette.size() <= 2 ? 1 : palette.size() <= 4 ? 2 : palette.size() <= 16 ? 4 : 8;

  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(facts.width) * (fits ? 1 : 3));
  RowSource source{&picture, scale, fits, &index};
  write_file_replacing(path, [&](std::FILE* file, std::string& reason) {
    PngJob job{file,
               static_cast<png_uint_32>(facts.width),
               static_cast<png_uint_32>(facts.height),
               depth,
               fits ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB,
               fits ? palette.data() : nullptr,
               static_cast<int>(palette.size()),
               &source,
               buffer.data(),
               {}};
    bool written = run_png_job(job);
    // The error text starts zeroed, so a zero first byte means libpng gave no message; `reason`
    // then stays empty and write_file_replacing reports "write failed".
    if (job.error[0]) reason = job.error;
    return written;
  });
  return facts;
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0xaf picks digit 10, then 15, giving "af".
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 15]);
  }
  return out;
}

void print_hex(std::ostream& out, const Picture& picture) {
  for (const PictureRow& row : picture.rows)
    out << (row.failed() ? effects::render_error_line(row.failure) : hex_of(row.rgb)) << '\n';
}

void print_terminal(std::ostream& out, const Picture& picture, const std::function<std::string(std::size_t)>& label) {
  // Room for the longest cell: a marker with three digits in each channel would take 38 characters
  // and the final null.
  char cell[48];
  for (std::size_t r = 0; r < picture.rows.size(); ++r) {
    const PictureRow& row = picture.rows[r];
    std::string line = label(r);
    for (int i = 0; i < picture.leds; ++i) {
      if (row.failed()) {
        std::snprintf(cell, sizeof cell, "\x1b[38;2;%d;%d;%d;48;2;%d;%d;%dmxx", MARKER_COLOR.r, MARKER_COLOR.g,
                      MARKER_COLOR.b, MARKER_BACKGROUND.r, MARKER_BACKGROUND.g, MARKER_BACKGROUND.b);
      } else {
        const std::uint8_t* p = &row.rgb[3 * static_cast<std::size_t>(i)];
        std::snprintf(cell, sizeof cell, "\x1b[48;2;%d;%d;%dm  ", p[0], p[1], p[2]);
      }
      line += cell;
    }
    // The reset goes before the newline so that the last cell's background does not run on into
    // the next row's label.
    out << line << "\x1b[0m\n";
  }
}

}  // namespace velarix::tools
