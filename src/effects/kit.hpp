#pragma once
// What every local effect renderer is built from: the Frame it writes, the HSV conversion, the
// floor modulo and division, and the random source. Renderers are free functions of
// (length, colour, brightness, elapsed seconds, random source); any failure while a Frame is
// computed (a channel outside 0-255, an LED beyond the segment, a modulo by zero, a value that
// is not a finite number) throws, and the whole Frame is dropped by the caller.
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/color.hpp"
#include "util/num.hpp"

namespace velarix::effects {

class RenderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Three bytes per LED, LED 0 first, red, green, blue; all zero when made.
class Frame {
 public:
  explicit Frame(int leds);

  int leds() const { return leds_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() && { return std::move(bytes_); }

  // Writes trunc of each value. A value whose truncation leaves 0-255 fails; so does a
  // position of L or above, or below -L. Positions -L..-1 count back from the end.
  void set(std::int64_t pos, double r, double g, double b);
  void set(std::int64_t pos, RgbColor c) { set(pos, c.r, c.g, c.b); }
  // Keeps, per byte, the larger of what is there and trunc of the new value.
  void raise(std::int64_t pos, double r, double g, double b);
  void raise(std::int64_t pos, RgbColor c) { raise(pos, c.r, c.g, c.b); }
  // Every LED set to the same values.
  void fill(double r, double g, double b);
  void fill(RgbColor c) { fill(c.r, c.g, c.b); }
  RgbColor at(std::int64_t pos) const;

 private:
  std::size_t index_of(std::int64_t pos) const;
  int leds_;
  std::vector<std::uint8_t> bytes_;
};

// A channel value as the Frame stores it: trunc, which must land in 0-255.
std::uint8_t channel_byte(double value);
// min(255, max(0, value)) before the truncation, for the renderers that clamp.
double clamp255(double value);

struct Rgb01 {
  double r, g, b;
  bool operator==(const Rgb01&) const = default;
};

// HSV to RGB with reals in and out. The sector is taken from the truncated 6h (toward zero),
// so a negative hue gives a negative fraction and values outside 0..1; see the tests.
// A hue that is not finite fails.
Rgb01 _hsv_to_rgb(double h, double s, double v);

// Floor modulo and division as the catalogue writes "mod" and "div"; by zero they fail.
using num::div_floor;
using num::fmod_floor;
using num::mod_floor;
inline double mod(double a, double m) { return num::fmod_floor(a, m); }
inline std::int64_t mod(std::int64_t a, std::int64_t m) { return num::mod_floor(a, m); }
inline std::int64_t trunc_i(double x) { return num::trunc_int(x); }
inline std::int64_t round_i(double x) { return num::round_int(x); }

// The shared pseudo-random source of the render loop. Tests put a recording source in its place.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Same K, same draws afterwards.
  virtual void seed(std::int64_t k) = 0;
  virtual void seed_from_entropy() = 0;
  // Uniform real in [0, 1).
  virtual double rand() = 0;
  // Uniform integer from a to b, both included; fails when b < a.
  virtual std::int64_t randint(std::int64_t a, std::int64_t b) = 0;
  // a + (b - a) * rand().
  virtual double uniform(double a, double b) = 0;
};

// xoshiro256** seeded through splitmix64: seeding is a few instructions, so renderers that
// seed every frame stay cheap. Re-seeding from entropy is deferred to the first draw that
// needs it, so a seeded renderer that follows another pays no system call.
class Random final : public RandomSource {
 public:
  Random();
  void seed(std::int64_t k) override;
  void seed_from_entropy() override;
  double rand() override;
  std::int64_t randint(std::int64_t a, std::int64_t b) override;
  double uniform(double a, double b) override;

 private:
  std::uint64_t next();
  void seed_words(std::uint64_t k);
  std::array<std::uint64_t, 4> s_{};
  bool entropy_pending_ = true;
};

// The three ways a renderer draws, named as the catalogue names them.
//
// Seeded with K: every draw of the frame comes from the source freshly seeded with K; when the
// frame is done (or fails) the source is re-seeded from entropy.
class SeededDraws {
 public:
  SeededDraws(RandomSource& source, std::int64_t k) : source_(source) { source_.seed(k); }
  ~SeededDraws() { source_.seed_from_entropy(); }
  SeededDraws(const SeededDraws&) = delete;
  SeededDraws& operator=(const SeededDraws&) = delete;
  double rand() { return source_.rand(); }
  std::int64_t randint(std::int64_t a, std::int64_t b) { return source_.randint(a, b); }
  double uniform(double a, double b) { return source_.uniform(a, b); }

 private:
  RandomSource& source_;
};

// Left seeded with K: seeded with K and left where its draws end, so the next unseeded draws
// (by any renderer) continue the sequence.
inline RandomSource& left_seeded(RandomSource& source, std::int64_t k) {
  source.seed(k);
  return source;
}

// Unseeded: draws continue from whatever state the source is in.
inline RandomSource& unseeded(RandomSource& source) { return source; }

// The catalogue's colour forms. S is B / 255.
inline double scale_of(int brightness) { return brightness / 255.0; }
// (trunc(Cr*S), trunc(Cg*S), trunc(Cb*S))
inline Rgb01 scaled(RgbColor c, double S) { return {c.r * S, c.g * S, c.b * S}; }
// (trunc(Cr*S*x), ...), multiplied in that order.
inline Rgb01 at_intensity(RgbColor c, double S, double x) { return {c.r * S * x, c.g * S * x, c.b * S * x}; }
// The hue colour of h (at intensity x): hsv(h, 1, 1) times 255, times S (times x).
Rgb01 hue_color(double h, double S);
Rgb01 hue_color(double h, double S, double x);
// The HSV colour of (h, s, v): hsv(h, s, v) times 255 (times x).
Rgb01 hsv_color(double h, double s, double v);
Rgb01 hsv_color(double h, double s, double v, double x);

inline void set(Frame& f, std::int64_t pos, const Rgb01& c) { f.set(pos, c.r, c.g, c.b); }
inline void raise(Frame& f, std::int64_t pos, const Rgb01& c) { f.raise(pos, c.r, c.g, c.b); }
inline void fill(Frame& f, const Rgb01& c) { f.fill(c.r, c.g, c.b); }

// The bounce of p over c: c - (p - c) when p > c, else p.
inline double bounce(double p, double c) { return p > c ? c - (p - c) : p; }

inline constexpr double PI = 3.14159265358979323846;

}  // namespace velarix::effects
