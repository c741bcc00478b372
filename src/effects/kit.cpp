/*
 * Provides what renderers draw with: a frame of RGB bytes, colour conversion and a seedable random
 * generator. Colours are computed as doubles and become bytes only when written to a frame, where
 * a value that does not fit throws instead of wrapping. Each random helper takes its numbers from
 * one generator step, so a given seed and order of calls repeats the same sequence.
 */
#include "effects/kit.hpp"

#include <cmath>
#include <random>

namespace velarix::effects {

// `bytes_` is sized from `leds_`, so the class must declare `leds_` first. A negative count gives
// an empty frame.
Frame::Frame(int leds) : leds_(leds < 0 ? 0 : leds), bytes_(static_cast<std::size_t>(leds_) * 3, 0) {}

// Negative positions count from the end: with 10 LEDs, -1 is LED 9 at byte 27, while 10 and -11
// throw. An empty frame rejects every position.
std::size_t Frame::index_of(std::int64_t pos) const {
  if (pos >= leds_ || pos < -static_cast<std::int64_t>(leds_))
    throw RenderError("LED fuera del segmento: " + std::to_string(pos) + " de " + std::to_string(leds_));
  if (pos < 0) pos += leds_;
  return static_cast<std::size_t>(pos) * 3;
}

std::uint8_t channel_byte(double value) {
  // Every value in (-1, 256) truncates into 0-255, and the conversion truncates toward zero:
  // no library call on the hot path of every LED write.
  if (value > -1.0 && value < 256.0) return static_cast<std::uint8_t>(static_cast<int>(value));
  if (std::isnan(value)) throw RenderError("valor de canal inválido (nan)");
  throw RenderError("valor de canal fuera de 0-255: " + std::to_string(std::trunc(value)));
}

double clamp255(double value) {
  // Without this test NaN would come out of the min/max pair as 0 and pass for a dark channel.
  if (std::isnan(value)) throw RenderError("valor de canal inválido (nan)");
  return std::min(255.0, std::max(0.0, value));
}

void Frame::set(std::int64_t pos, double r, double g, double b) {
  std::size_t i = index_of(pos);
  // All three channels are converted before the first write, so a throw leaves the LED as it was.
  std::uint8_t rb = channel_byte(r), gb = channel_byte(g), bb = channel_byte(b);
  bytes_[i] = rb;
  bytes_[i + 1] = gb;
  bytes_[i + 2] = bb;
}

// Keeps the larger byte per channel, so overlapping draws give the same result in any order: (200,
// 0, 50) raised by (100, 80, 60) is (200, 80, 60).
void Frame::raise(std::int64_t pos, double r, double g, double b) {
  std::size_t i = index_of(pos);
  std::uint8_t rb = channel_byte(r), gb = channel_byte(g), bb = channel_byte(b);
  bytes_[i] = std::max(bytes_[i], rb);
  bytes_[i + 1] = std::max(bytes_[i + 1], gb);
  bytes_[i + 2] = std::max(bytes_[i + 2], bb);
}

void Frame::fill(double r, double g, double b) {
  std::uint8_t rb = channel_byte(r), gb = channel_byte(g), bb = channel_byte(b);
  for (std::size_t i = 0; i < bytes_.size(); i += 3) {
    bytes_[i] = rb;
    bytes_[i + 1] = gb;
    bytes_[i + 2] = bb;
  }
}

RgbColor Frame::at(std::int64_t pos) const {
  std::size_t i = index_of(pos);
  return {bytes_[i], bytes_[i + 1], bytes_[i + 2]};
}

Rgb01 _hsv_to_rgb(double h, double s, double v) {
  if (!std::isfinite(h)) throw RenderError("tono no finito");
  if (s == 0.0) return {v, v, v};
  double six_h = h * 6.0;
  // Hues in [0, 1) are nearly all of them: their sector needs neither the range checks nor the
  // integer modulo.
  std::int64_t k = (six_h >= 0.0 && six_h < 6.0) ? static_cast<std::int64_t>(six_h) : num::trunc_int(six_h);
  double f = six_h - static_cast<double>(k);
  double p = v * (1.0 - s);
  double q = v * (1.0 - s * f);
  double w = v * (1.0 - s * (1.0 - f));
  switch (k >= 0 && k < 6 ? k : num::mod_floor(k, 6)) {
    case 0: return {v, w, p};
    case 1: return {q, v, p};
    case 2: return {p, v, w};
    case 3: return {p, q, v};
    case 4: return {w, p, v};
    default: return {v, p, q};
  }
}

// The result is on the 0-255 scale that Frame::set takes, despite the type's name: hue_color(0.25,
// 0.5) is (63.75, 127.5, 0).
Rgb01 hue_color(double h, double S) {
  Rgb01 c = _hsv_to_rgb(h, 1.0, 1.0);
  return {c.r * 255 * S, c.g * 255 * S, c.b * 255 * S};
}

Rgb01 hue_color(double h, double S, double x) {
  Rgb01 c = _hsv_to_rgb(h, 1.0, 1.0);
  return {c.r * 255 * S * x, c.g * 255 * S * x, c.b * 255 * S * x};
}

Rgb01 hsv_color(double h, double s, double v) {
  Rgb01 c = _hsv_to_rgb(h, s, v);
  return {c.r * 255, c.g * 255, c.b * 255};
}

Rgb01 hsv_color(double h, double s, double v, double x) {
  Rgb01 c = _hsv_to_rgb(h, s, v);
  return {c.r * 255 * x, c.g * 255 * x, c.b * 255 * x};
}

// ---- random source

namespace {

std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

Random::Random() = default;

// Expands one number into the whole state. SplitMix64 gives distinct words for successive steps,
// so even seed 0 avoids the all-zero state, from which the generator could never leave. Clearing
// the flag cancels a pending entropy request.
void Random::seed_words(std::uint64_t k) {
  std::uint64_t x = k;
  for (auto& word : s_) word = splitmix64(x);
  entropy_pending_ = false;
}

void Random::seed(std::int64_t k) { seed_words(static_cast<std::uint64_t>(k)); }

// Only sets a mark; the system's random device is opened at the first draw.
void Random::seed_from_entropy() { entropy_pending_ = true; }

std::uint64_t Random::next() {
  if (entropy_pending_) {
    std::random_device device;
    seed_words((static_cast<std::uint64_t>(device()) << 32) ^ device());
  }
  // A xoshiro256** step. The result and `t` must be taken before the state words change.
  std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

// The top 53 bits fill a double's precision exactly, giving values from 0 up to but not including
// 1.
double Random::rand() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

std::int64_t Random::randint(std::int64_t a, std::int64_t b) {
  if (b < a) throw RenderError("randint con rango vacío");
  // Width of the range less one, in unsigned arithmetic so even the whole int64 range fits.
  std::uint64_t span = static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
  // Here span + 1 would wrap to 0 and the division below would fail; every 64-bit draw is a valid
  // answer anyway.
  if (span == UINT64_MAX) return static_cast<std::int64_t>(next());
  std::uint64_t n = span + 1;
  // Draws at or above the last whole multiple of n are rejected, so every value is equally likely.
  const std::uint64_t bound = (UINT64_MAX / n) * n;
  std::uint64_t draw;
  do {
    draw = next();
  } while (draw >= bound);
  // For randint(1, 6), n is 6 and a draw of 14 gives 1 + 2 = 3. Unsigned addition wraps correctly
  // for a negative `a` as well.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + draw % n);
}

double Random::uniform(double a, double b) { return a + (b - a) * rand(); }

}  // namespace velarix::effects
