// Effects 64-95 of the catalogue.
//
// Frames must come out byte-exact, and a regrouped product can move a channel across a whole
// number: every formula is evaluated left to right in double precision as written, so C*S*x is
// (C*S)*x, and a square is taken on its own before it multiplies anything.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "effects/renderer_shapes.hpp"
#include "effects/renderers.hpp"

namespace velarix::effects {

namespace {

double sq(double x) { return x * x; }

// max(least, L div per): sizes and counts that grow with the segment but never reach zero.
std::int64_t at_least(std::int64_t least, int L, std::int64_t per) { return std::max(least, div_floor(L, per)); }

// A channel that is truncated first and then held inside 0..255.
double clamped(double v) { return clamp255(std::trunc(v)); }

// A head at pos with its tail behind it, toward LED 0 and without wrapping past it;
// level(d) is the intensity d LEDs behind the head, for d < len.
template <class Level>
Frame head_and_tail(int L, RgbColor C, double S, std::int64_t pos, std::int64_t len, Level level) {
  // The start of the loop is cut at 0, so near LED 0 only the front of the tail shows: with pos =
  // 2 and len = 5, LEDs 0, 1 and 2 get level(2), level(1) and level(0). Nothing checks the upper
  // end, so pos must be below L.
  Frame f(L);
  for (std::int64_t i = std::max<std::int64_t>(0, pos - len + 1); i <= pos; ++i)
    set(f, i, at_intensity(C, S, level(pos - i)));
  return f;
}

// Sinelon's dot at pos with a tail of m LEDs on both sides, measured round the ends of the
// segment; paint(i, (1 - d/m)^2) for every LED inside it.
template <class Paint>
void sinelon_dot(int L, std::int64_t pos, std::int64_t m, Paint paint) {
  for (int i = 0; i < L; ++i) {
    // A distance over half the segment is replaced by the way round the ends. With L = 20 and pos
    // = 1, LED 19 is 18 away directly but 2 away round the end, so it belongs to the tail when m
    // is 3 or more.
    std::int64_t d = std::abs(i - pos);
    if (d > L / 2.0) d = L - d;
    if (d < m) paint(i, sq(1.0 - static_cast<double>(d) / m));
  }
}

std::int64_t sinelon_tail(int L) { return at_least(3, L, 15); }

// The position of a dot that swings with the 0..1 wave w across the whole segment.
std::int64_t swing_position(double w, int L) { return trunc_i(w * L); }

// A twinkle's brightness: its phase runs at rate cycles a second, offset by its LED.
double twinkle_level(double t, double rate, std::int64_t p, double step) {
  // step sets how far neighbours are out of phase: at 0.1, LEDs ten apart twinkle together, at 0.2
  // those five apart. The level follows from p and t alone, so an LED picked twice gets the same
  // brightness both times.
  return wave(mod(t * rate + p * step, 1.0) * 6.28);
}

// m spots of z LEDs, each placed and coloured by two draws (position, then hue); colour(h, k)
// gives the k-th LED of a spot. A later spot overwrites an earlier one.
template <class Colour>
Frame spots(int L, RandomSource& r, std::int64_t z, std::int64_t m, Colour colour) {
  Frame f(L);
  for (std::int64_t s = 0; s < m; ++s) {
    // The upper limit L - z lets a whole spot fit, and it needs a segment of at least z LEDs.
    // Position comes before hue in the draw order, and changing that would change the picture for
    // a seed.
    std::int64_t p = r.randint(0, L - z);
    double h = r.rand();
    for (std::int64_t k = 0; k < z && p + k < L; ++k) set(f, p + k, colour(h, k));
  }
  return f;
}

}  // namespace

Frame _effect_juggle(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  for (int d = 0; d < 4; ++d) {
    // The four dots swing at 2.0, 2.3, 2.6 and 2.9 radians per second and start a quarter turn
    // apart, so their spacing keeps changing.
    double w = 2.0 + d * 0.3;
    // At the top of the wave the product is L itself, and the modulo brings that back to LED 0.
    std::int64_t pos = mod(trunc_i(wave(t * w + d * PI / 2) * L), std::int64_t{L});
    double h = mod(d / 4.0 + t * 0.1, 1.0);
    for (int o = -2; o <= 2; ++o) raise(f, mod(pos + o, std::int64_t{L}), hue_color(h, S, 1.0 - std::abs(o) * 0.3));
  }
  return f;
}

Frame _effect_palette(int L, RgbColor, int B, double t, RandomSource&) {
  static constexpr std::array<RgbColor, 8> colours{{{255, 0, 0},
                                                    {255, 127, 0},
                                                    {255, 255, 0},
                                                    {0, 255, 0},
                                                    {0, 255, 255},
                                                    {0, 0, 255},
                                                    {127, 0, 255},
                                                    {255, 0, 255}}};
  const double S = scale_of(B);
  Frame f(L);
  std::int64_t o = mod(trunc_i(t * 1.0 * 10), std::int64_t{8});
  // Multiplying by 8 before the division spreads eight bands over the segment even when 8 does not
  // divide L. With L = 16, LED 5 gives 40 div 16 = 2, and with o = 7 it shows entry 1. o moves the
  // bands by one entry ten times a second.
  for (int i = 0; i < L; ++i) set(f, i, scaled(colours[mod(div_floor(i * 8, L) + o, std::int64_t{8})], S));
  return f;
}

Frame _effect_fire_2012(int L, RgbColor, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  // No seed is set here, so the noise goes on from wherever the shared source stands and differs
  // between two frames of the same t.
  auto& r = unseeded(rng);
  Frame f(L);
  for (int i = 0; i < L; ++i) {
    double base = wave(t * 2 + i * 0.3);
    double n = r.rand() * 0.4;
    double heat = base * 0.6 + n * 0.4;
    // Heat is kept whole at LED 0 and drops to little more than 0.3 of itself at the far end, so
    // the flame burns at the low indices. Before this it is at most 0.6 + 0.4 · 0.4 = 0.76, so the
    // hottest band below is only just entered, close to LED 0.
    heat = heat * (0.3 + (static_cast<double>(L - i) / L) * 0.7);
    Rgb01 c;
    // Each band maps a quarter of the heat range to u in 0..1 and begins with the colour the
    // previous one ends on, so there is no jump at 0.25, 0.5 or 0.75. A heat of 0.6 gives u = 0.4:
    // full red with green at 80, both times S.
    if (heat < 0.25) {
      double u = heat * 4;
      c = {u * 100 * S, 0, 0};
    } else if (heat < 0.5) {
      double u = (heat - 0.25) * 4;
      c = {(100 + u * 155) * S, 0, 0};
    } else if (heat < 0.75) {
      double u = (heat - 0.5) * 4;
      c = {255 * S, u * 200 * S, 0};
    } else {
      double u = (heat - 0.75) * 4;
      c = {255 * S, (200 + u * 55) * S, u * 100 * S};
    }
    f.set(i, clamped(c.r), clamped(c.g), clamped(c.b));
  }
  return f;
}

Frame _effect_colorwaves(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  for (int i = 0; i < L; ++i) {
    double a = along(i, L) * 6.28 * 2 + t * 2.0;
    // The offsets 2.09 and 4.18 are about a third and two thirds of a turn, so red, green and blue
    // peak at different places. Two full waves fit along the segment.
    f.set(i, wave(a) * 255 * S, wave(a + 2.09) * 255 * S, wave(a + 4.18) * 255 * S);
  }
  return f;
}

Frame _effect_bpm(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  const double beat = 60.0 / 120;
  // Squaring the wave keeps the light low for longer and makes the pulse sharper; a half-height
  // wave gives 0.25.
  double x = sq(wave(t * 2 * PI / beat));
  // Hue and pulse share the half-second period, so the peak falls on the same hue in each beat: at
  // t = 0.125 the wave is at 1 and h is 0.25.
  double h = mod(t / beat, 1.0);
  Frame f(L);
  fill(f, hsv_color(h, 1.0, S * x));
  return f;
}

Frame _effect_noise_1(int L, RgbColor, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  // Nothing is drawn from the source in this renderer, but the seeding still decides what a later
  // unseeded draw returns.
  left_seeded(rng, trunc_i(t * 2));
  static constexpr std::array<std::array<double, 2>, 3> octaves{{{1.0, 1.0}, {2.0, 0.5}, {4.0, 0.25}}};
  Frame f(L);
  for (int i = 0; i < L; ++i) {
    double n = 0;
    for (const auto& [freq, amp] : octaves) {
      double x = (along(i, L) + t * 0.5) * freq;
      // The amplitudes add up to 1.75, so (n + 1) / 2 can range from -0.375 to 1.375. The modulo
      // below wraps that back onto the hue wheel.
      n = n + std::sin(x * 6.28) * amp;
    }
    set(f, i, hsv_color(mod((n + 1) / 2, 1.0), 1.0, S));
  }
  return f;
}

Frame _effect_noise_2(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  for (int i = 0; i < L; ++i) {
    double x = (along(i, L) + t * 2) * 6.28;
    // Both waves lie in 0..1, so their average is a valid hue without a modulo. They repeat 3 and
    // 5 times along the segment, and the extra t term makes them drift against each other.
    double u1 = wave(x * 3);
    double u2 = wave(x * 5 + t * 3);
    set(f, i, hsv_color((u1 + u2) / 2, 0.8, S));
  }
  return f;
}

Frame _effect_noise_3(int L, RgbColor, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  left_seeded(rng, trunc_i(t * 3));
  Frame f(L);
  for (int i = 0; i < L; ++i) {
    double x = (along(i, L) + t) * 6.28;
    // The product of sines lies in -1..1 and is moved to 0..1 before squaring. The result sets hue
    // and brightness together, so dark places also sit at the low end of the hue range; a product
    // of 0 gives 0.25.
    double n = sq((std::sin(x * 7) * std::sin(x * 11) + 1) / 2);
    set(f, i, hsv_color(mod(n + t * 0.2, 1.0), 1.0, S * n));
  }
  return f;
}

Frame _effect_noise_4(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  const double T = t * 1.5;
  Frame f(L);
  for (int i = 0; i < L; ++i) {
    double x = along(i, L);
    double w = 0;
    w = w + std::sin((x * 2 + T) * 6.28) * 0.5;
    w = w + std::sin((x * 5 - T * 2) * 6.28) * 0.25;
    // The amplitudes sum to 0.875, which keeps (w + 1) / 2 between 0.0625 and 0.9375, so the hue
    // needs no wrap.
    w = w + std::sin((x * 11 + T * 3) * 6.28) * 0.125;
    set(f, i, hsv_color((w + 1) / 2, 0.9, S));
  }
  return f;
}

Frame _effect_noise_pal(int L, RgbColor, int B, double t, RandomSource&) {
  static constexpr std::array<RgbColor, 4> colours{{{255, 0, 0}, {255, 100, 0}, {255, 200, 0}, {255, 50, 100}}};
  const double S = scale_of(B);
  Frame f(L);
  for (int i = 0; i < L; ++i) {
    double x = (along(i, L) + t * 0.8) * 6.28;
    // n stays in 0..1, so the truncated index cannot pass entry 3. Colours change in hard steps
    // without blending: n = 0.5 gives 1.5, truncated to entry 1.
    double n = (std::sin(x * 4) * std::cos(x * 3) + 1) / 2;
    set(f, i, scaled(colours[static_cast<std::size_t>(trunc_i(n * 3))], S));
  }
  return f;
}

Frame _effect_colortwinkle(int L, RgbColor, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  SeededDraws draws(rng, trunc_i(t * 12));
  Frame f(L);
  for (int i = 0; i < L; ++i) {
    // An unlit LED uses one draw and a lit one three, so what later LEDs get depends on how many
    // before them were lit.
    if (draws.rand() >= 0.3) continue;
    double h = draws.rand();
    double x = draws.rand() * 0.6 + 0.4;
    set(f, i, hue_color(h, S, x));
  }
  return f;
}

Frame _effect_lake(int L, RgbColor, int B, double t, RandomSource&) {
  static constexpr RgbColor water{20, 150, 255};
  const double S = scale_of(B);
  Frame f(L);
  for (int i = 0; i < L; ++i) {
    double p = along(i, L);
    // The amplitudes add up to 0.65 around 0.5, so x can run from -0.15 to 1.15 and needs the
    // clamp. The minus sign on the second wave sends it the other way along the segment.
    double x = 0.5 + std::sin((p * 10 + t * 2) * 6.28) * 0.3 + std::sin((p * 7 - t * 1.5) * 6.28) * 0.2 +
               std::sin((p * 13 + t * 2.5) * 6.28) * 0.15;
    set(f, i, at_intensity(water, S, std::clamp(x, 0.0, 1.0)));
  }
  return f;
}

Frame _effect_meteor(int L, RgbColor C, int B, double t, RandomSource&) {
  // With L = 40 the meteor is 5 LEDs long, at intensities 1, 0.64, 0.36, 0.16 and 0.04 from head
  // to tail.
  std::int64_t size = at_least(2, L, 8);
  std::int64_t pos = trunc_i(mod(t * 3.0 * L, static_cast<double>(L)));
  return head_and_tail(L, C, scale_of(B), pos, size,
                       [&](std::int64_t d) { return sq(1.0 - static_cast<double>(d) / size); });
}

Frame _effect_meteor_smooth(int L, RgbColor C, int B, double t, RandomSource&) {
  std::int64_t m = at_least(8, L, 3);
  std::int64_t pos = trunc_i(mod(t * 2.5 * L, static_cast<double>(L)));
  // The decay length is a third of the tail, so the level is already low where the tail is cut:
  // for m = 10 the last LED is at exp(-2.7), about 0.07.
  return head_and_tail(L, C, scale_of(B), pos, m,
                       [&](std::int64_t d) { return std::exp(-static_cast<double>(d) / (m / 3.0)); });
}

Frame _effect_railway(int L, RgbColor, int B, double t, RandomSource&) {
  static constexpr RgbColor dim{20, 0, 0};
  const double S = scale_of(B);
  std::int64_t ph = step(t, 2, 2);
  std::int64_t g = at_least(1, L, 8);
  Frame f(L);
  // Blocks whose parity equals ph are full red and the others a dim red, not black. They swap
  // twice a second.
  for (int i = 0; i < L; ++i) set(f, i, scaled(mod(div_floor(i, g), std::int64_t{2}) == ph ? RED : dim, S));
  return f;
}

Frame _effect_ripple(int L, RgbColor C, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  double c = L / 2.0;
  // The radius grows from 0 to half the segment at 2·L LEDs per second, so a new ripple leaves the
  // centre four times a second on any length.
  double w = mod(t * 2.0 * L, L / 2.0);
  Frame f(L);
  ring(L, c, w, 5, [&](int i, double level) { set(f, i, at_intensity(C, S, level)); });
  return f;
}

Frame _effect_twinklefox(int L, RgbColor, int B, double t, RandomSource& rng) {
  static constexpr RgbColor glow{50, 30, 10};
  static constexpr RgbColor twinkle{255, 200, 100};
  const double S = scale_of(B);
  Frame f(L);
  fill(f, at_intensity(glow, S, 0.1));
  // The picks change three times a second while their brightness runs at five cycles, so an LED
  // rises and falls within the time it is picked.
  auto& r = left_seeded(rng, trunc_i(t * 3));
  std::int64_t m = at_least(2, L, 6);
  for (std::int64_t k = 0; k < m; ++k) {
    std::int64_t p = r.randint(0, L - 1);
    set(f, p, at_intensity(twinkle, S, twinkle_level(t, 5, p, 0.1)));
  }
  return f;
}

Frame _effect_twinklecat(int L, RgbColor, int B, double t, RandomSource& rng) {
  return twinkles(L, B, rng, trunc_i(t * 8), at_least(3, L, 4),
                  [&](std::int64_t p) { return twinkle_level(t, 10, p, 0.2); });
}

Frame _effect_halloween_eyes(int L, RgbColor, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  Frame f(L);
  // The last half second of every two is dark, and dark frames leave the generator alone.
  if (mod(trunc_i(t * 2), std::int64_t{4}) == 3) return f;
  // A constant seed keeps the eyes in the same places frame after frame.
  auto& r = left_seeded(rng, 42);
  std::int64_t m = at_least(1, L, 10);
  for (std::int64_t k = 0; k < m; ++k) {
    // Stopping at L - 4 leaves room for the second eye at p + 3, which then falls at most on the
    // last LED. Two unlit LEDs separate the eyes of a pair unless another pair overlaps it.
    std::int64_t p = r.randint(0, L - 4);
    for (std::int64_t eye : {p, p + 3})
      if (eye < L) set(f, eye, scaled(RED, S));
  }
  return f;
}

Frame _effect_solid_pattern(int L, RgbColor, int B, double, RandomSource&) {
  static constexpr std::array<RgbColor, 3> colours{RED, GREEN, BLUE};
  const double S = scale_of(B);
  std::int64_t z = at_least(1, L, 9);
  Frame f(L);
  // Blocks of z LEDs repeat red, green, blue, and a remainder starts another block: 20 LEDs give z
  // = 2 and ten blocks, the tenth being red again.
  for (int i = 0; i < L; ++i) set(f, i, scaled(colours[mod(div_floor(i, z), std::int64_t{3})], S));
  return f;
}

Frame _effect_solid_pattern_tri(int L, RgbColor, int B, double, RandomSource&) {
  const double S = scale_of(B);
  std::int64_t k = div_floor(L, 3);
  Frame f(L);
  // The thirds are rounded down and blue takes what is left: with L = 11, red and green get 3 LEDs
  // and blue gets 5.
  for (int i = 0; i < L; ++i) set(f, i, scaled(i < k ? RED : i < 2 * k ? GREEN : BLUE, S));
  return f;
}

Frame _effect_spots(int L, RgbColor, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  auto& r = left_seeded(rng, trunc_i(t * 2));
  std::int64_t z = at_least(2, L, 12);
  // Counting one spot per two spot widths covers about half the segment at most, less where spots
  // overlap. L = 48 gives z = 4 and m = 6, so up to 24 LEDs are lit.
  std::int64_t m = at_least(1, L, z * 2);
  return spots(L, r, z, m, [&](double h, std::int64_t) { return hsv_color(h, 1.0, S); });
}

Frame _effect_spots_fade(int L, RgbColor, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  auto& r = left_seeded(rng, trunc_i(t));
  std::int64_t z = at_least(3, L, 10);
  std::int64_t m = at_least(1, L, z * 2);
  double c = z / 2.0;
  return spots(L, r, z, m, [&](double h, std::int64_t k) {
    // The peak is at c, measured from the spot's first LED, which itself comes out black. For z =
    // 4 the four levels are 0, 0.5, 1 and 0.5.
    double fade = std::max(0.0, 1.0 - std::abs(k - c) / c);
    return hsv_color(h, 1.0, S, fade);
  });
}

Frame _effect_glitter(int L, RgbColor C, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  Frame f(L);
  fill(f, at_intensity(C, S, 0.5));
  SeededDraws draws(rng, trunc_i(t * 25));
  std::int64_t m = at_least(2, L, 12);
  // The white picks replace the half-bright background, and two picks may fall on the same LED, so
  // m is an upper limit. Their places change 25 times a second.
  for (std::int64_t k = 0; k < m; ++k) set(f, draws.randint(0, L - 1), scaled(WHITE, S));
  return f;
}

Frame _effect_candle(int L, RgbColor, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  SeededDraws draws(rng, trunc_i(t * 40));
  Frame f(L);
  for (int i = 0; i < L; ++i) {
    double base = wave(t * 3 + i * 0.5);
    // The three draws per LED are made in a fixed order, noise, green, blue, and none is skipped,
    // so LED i uses the same part of the sequence in each frame of a seed.
    double n = draws.rand() * 0.3;
    int gv = static_cast<int>(draws.randint(100, 150));
    int bv = static_cast<int>(draws.randint(0, 30));
    // n is below 0.3, so the sum stays under 0.79 and the upper limit is not reached. The lower
    // limit of 0.5 does the work, keeping the candle from going dark in the wave's troughs.
    double x = std::clamp(base * 0.7 + n * 0.3, 0.5, 1.0);
    set(f, i, at_intensity(RgbColor{255, gv, bv}, S, x));
  }
  return f;
}

Frame _effect_starburst(int L, RgbColor, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  double c = L / 2.0;
  double bt = mod(t, 2.0);
  double R = L / 2.0;
  // The hue is drawn in every frame, dark ones included, so it holds for the whole 2 s period.
  SeededDraws draws(rng, trunc_i(t / 2));
  double h = draws.rand();
  Frame f(L);
  if (bt < 1.0) {
    // The ring dims from 1 to 0.3 while its radius grows to half the segment in the first second;
    // the second one stays dark.
    double k = 1.0 - bt * 0.7;
    ring(L, c, bt * R, 3, [&](int i, double level) { set(f, i, hue_color(h, S, k * level)); });
  }
  return f;
}

Frame _effect_exploding_fireworks(int L, RgbColor, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  SeededDraws draws(rng, trunc_i(t * 3));
  Frame f(L);
  for (int burst = 0; burst < 2; ++burst) {
    std::int64_t p = draws.randint(0, L - 1);
    double a = draws.rand();
    double h = draws.rand();
    // Larger bursts are dimmer in the centre. With L = 50 and a = 0.5 the radius is 5, and an LED
    // 1 away gets 0.8 · 0.6 = 0.48. On fewer than five LEDs the radius is 0, so no LED passes the
    // test and nothing is divided by it.
    double radius = a * static_cast<double>(div_floor(L, 5));
    for (int i = 0; i < L; ++i) {
      std::int64_t d = std::abs(i - p);
      if (d < radius) raise(f, i, hue_color(h, S, (1.0 - d / radius) * (1.0 - a * 0.8)));
    }
  }
  return f;
}

Frame _effect_bouncing_balls(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  const double g = 9.8;
  // T is the time a fall over L takes at g LEDs per second squared, so longer segments have slower
  // balls: about 3.2 s for 49 LEDs.
  const double T = std::sqrt(2 * L / g);
  Frame f(L);
  for (int k = 0; k < 3; ++k) {
    double tau = mod(t + k * 0.7, 2 * T);
    // The height goes from L down to 0 at tau = T and is back at L at 2T, so it does not jump
    // where the modulo restarts. The 0.7-s offset of k keeps the three balls apart.
    double height = tau < T ? L - 0.5 * g * sq(tau) : 0.5 * g * sq(tau - T);
    // The height reaches L, one past the last index, so it is held to 0..L-1 before it becomes a
    // position.
    std::int64_t pos = trunc_i(std::max(0.0, std::min(L - 1.0, height)));
    for (int o = 0; o < 3; ++o)
      if (pos + o < L) raise(f, pos + o, hue_color(k / 3.0, S, 1.0 - o * 0.3));
  }
  return f;
}

Frame _effect_sinelon(int L, RgbColor C, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  // At the wave's peak swing_position returns L, which the modulo turns into LED 0.
  std::int64_t pos = mod(swing_position(wave(t * 1.5), L), std::int64_t{L});
  Frame f(L);
  sinelon_dot(L, pos, sinelon_tail(L), [&](int i, double level) { set(f, i, at_intensity(C, S, level)); });
  return f;
}

Frame _effect_sinelon_dual(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  std::int64_t m = sinelon_tail(L);
  // Neither position is reduced: a dot at L lands on LED 0 through the distance round the ends.
  const std::array<std::pair<std::int64_t, double>, 2> dots{{
      {swing_position(wave(t * 1.5), L), 0.0},
      {swing_position((std::cos(t * 1.5) + 1) / 2, L), 0.5},
  }};
  Frame f(L);
  // Not a structured binding: clang before 16 cannot capture one in the lambda.
  for (const auto& dot : dots) {
    const double hue = dot.second;
    // The sine and cosine positions are a quarter turn apart, so the dots meet and part again.
    // Both go into one Frame, and the second must not blank what the first has lit, hence raise in
    // place of set.
    sinelon_dot(L, dot.first, m, [&](int i, double level) { raise(f, i, hue_color(hue, S, level)); });
  }
  return f;
}

Frame _effect_sinelon_rainbow(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  std::int64_t pos = mod(swing_position(wave(t * 1.5), L), std::int64_t{L});
  // The hue belongs to the whole dot, not to an LED, and goes round the wheel in about 3.3 s,
  // independently of the swing.
  double h = mod(t * 0.3, 1.0);
  Frame f(L);
  sinelon_dot(L, pos, sinelon_tail(L), [&](int i, double level) { set(f, i, hue_color(h, S, level)); });
  return f;
}

Frame _effect_popcorn(int L, RgbColor, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  SeededDraws draws(rng, trunc_i(t * 10));
  std::int64_t m = at_least(3, L, 15);
  Frame f(L);
  // Each kernel takes its place, hue and brightness from three draws in a row, with the brightness
  // between 0.5 and 1. The set holds for a tenth of a second, until the seed changes.
  for (std::int64_t k = 0; k < m; ++k) {
    std::int64_t p = draws.randint(0, L - 1);
    double h = draws.rand();
    double x = draws.rand() * 0.5 + 0.5;
    set(f, p, hue_color(h, S, x));
  }
  return f;
}

namespace {

// Each id must stay next to its own renderer, since the pairing exists only in this table.
constexpr RendererEntry ENTRIES[] = {
    {64, _effect_juggle},          {65, _effect_palette},       {66, _effect_fire_2012},
    {67, _effect_colorwaves},      {68, _effect_bpm},           {69, _effect_noise_1},
    {70, _effect_noise_2},         {71, _effect_noise_3},       {72, _effect_noise_4},
    {73, _effect_noise_pal},       {74, _effect_colortwinkle},  {75, _effect_lake},
    {76, _effect_meteor},          {77, _effect_meteor_smooth}, {78, _effect_railway},
    {79, _effect_ripple},          {80, _effect_twinklefox},    {81, _effect_twinklecat},
    {82, _effect_halloween_eyes},  {83, _effect_solid_pattern}, {84, _effect_solid_pattern_tri},
    {85, _effect_spots},           {86, _effect_spots_fade},    {87, _effect_glitter},
    {88, _effect_candle},          {89, _effect_starburst},     {90, _effect_exploding_fireworks},
    {91, _effect_bouncing_balls},  {92, _effect_sinelon},       {93, _effect_sinelon_dual},
    {94, _effect_sinelon_rainbow}, {95, _effect_popcorn},
};

}  // namespace

// The array converts to a span with its length, so a new entry needs no count changed here, and
// the view stays valid for the life of the program.
std::span<const RendererEntry> renderers_064_095() { return ENTRIES; }

}  // namespace velarix::effects
