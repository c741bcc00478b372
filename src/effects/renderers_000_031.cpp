// Effects 0-31 of the catalogue.
//
// Every value is computed in double precision in the order the effect's formula writes it, and
// every byte is truncated by the Frame's writes, so a Frame comes out byte-exact. Positions
// and phases use the floor modulo, which keeps them non-negative also for a negative elapsed
// time (a clock that stepped back behind an entry's start).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "effects/renderer_shapes.hpp"
#include "effects/renderers.hpp"

namespace velarix::effects {

namespace {

using i64 = std::int64_t;

// Where t lies within a repeating period, from 0 up to 1.
double phase(double t, double period) { return mod(t, period) / period; }

// A linear fall-off from 1 at distance 0 to 0 at distance r.
double falloff(double d, double r) { return 1.0 - d / r; }

// (i/L + offset) mod 1: one turn of a ramp or of the hue wheel along the segment.
double along(i64 i, int L, double offset) { return mod(static_cast<double>(i) / L + offset, 1.0); }

// Distance from LED i to pos, measured around the ends of the segment when that is shorter.
double ring_distance(i64 i, double pos, int L) {
  double d = std::abs(static_cast<double>(i) - pos);
  return d > L / 2.0 ? L - d : d;
}

// A Frame that is one colour while lit and black otherwise.
Frame flash(int L, bool lit, const Rgb01& colour) {
  Frame f(L);
  if (lit) fill(f, colour);
  return f;
}

// LEDs from..to-1 in one colour.
void light_range(Frame& f, i64 from, i64 to, const Rgb01& colour) {
  for (i64 i = from; i < to; ++i) set(f, i, colour);
}

// LED i lit with colour_of(i) when (i + o) mod s is 0: one LED in every s.
template <class ColourOf>
void light_every(Frame& f, i64 s, i64 o, ColourOf colour_of) {
  for (i64 i = 0; i < f.leds(); ++i)
    if (mod(i + o, s) == 0) set(f, i, colour_of(i));
}

// n picks of one LED each, the position drawn before whatever colour_of draws; a later pick
// of the same LED overwrites an earlier one.
template <class Draws, class ColourOf>
void pick_leds(Frame& f, Draws& draws, i64 n, ColourOf colour_of) {
  for (i64 k = 0; k < n; ++k) {
    i64 p = draws.randint(0, f.leds() - 1);
    set(f, p, colour_of(draws));
  }
}

// A wipe's lit run grows from LED 0 to the whole segment in the first second of its 2-s
// period and shrinks back toward LED 0 in the second.
Frame wipe(int L, double t, const Rgb01& colour) {
  double p = mod(t, 2.0);
  i64 n = p < 1.0 ? trunc_i(p * L) : trunc_i((2.0 - p) * L);
  Frame f(L);
  light_range(f, 0, n, colour);
  return f;
}

// One hue drawn per whole second, so every frame within that second agrees on it.
double hue_of_second(double t, RandomSource& rng) {
  SeededDraws draws(rng, trunc_i(t));
  return draws.rand();
}

// An eye of radius e bouncing between 0 and c = L - e at speed·L LEDs per second; p runs over
// one round trip, 0 up to 2c. Short segments leave c at 0 (or below), and the zero modulus
// then fails the Frame.
struct Eye {
  i64 e, c;
  double p;
};

Eye bouncing_eye(int L, double t, i64 e, double speed) {
  i64 c = L - e;
  return {e, c, mod(t * speed * L, static_cast<double>(2 * c))};
}

i64 eye_centre(double p, i64 c) { return trunc_i(bounce(p, static_cast<double>(c))); }

// Scan's eye: radius max(2, L div 10), at 2·L LEDs per second.
Eye scan_eye(int L, double t) { return bouncing_eye(L, t, std::max<i64>(2, div_floor(L, 10)), 2.0); }

// A dim background in C, then n picks that light one LED each in the scaled colour.
template <class Draws>
Frame sparkle(int L, RgbColor C, int B, Draws& draws, double background, i64 n) {
  const double S = scale_of(B);
  Frame f(L);
  fill(f, at_intensity(C, S, background));
  const Rgb01 lit = scaled(C, S);
  pick_leds(f, draws, n, [&](Draws&) { return lit; });
  return f;
}

// One colour on one LED in every s, the pattern shifted by o.
Frame chase(int L, i64 s, i64 o, const Rgb01& colour) {
  Frame f(L);
  light_every(f, s, o, [&](i64) { return colour; });
  return f;
}

// Chase color's spacing and steps, in any one colour.
Frame color_chase(int L, double t, const Rgb01& colour) {
  i64 s = std::max<i64>(3, div_floor(L, 10));
  return chase(L, s, step(t, 3.0, s), colour);
}

}  // namespace

Frame _effect_solid(int L, RgbColor C, int B, double, RandomSource&) {
  return flash(L, true, scaled(C, scale_of(B)));
}

Frame _effect_blink(int L, RgbColor C, int B, double t, RandomSource& rng) {
  if (phase(t, 2.0) < 0.5) return _effect_solid(L, C, B, t, rng);
  return Frame(L);
}

Frame _effect_breathe(int L, RgbColor C, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  double x = wave(phase(t, 3.0) * 2 * PI - PI / 2);
  // Brightness and intensity are combined before the colour, unlike C at intensity x.
  return flash(L, true, scaled(C, S * x));
}

Frame _effect_wipe(int L, RgbColor C, int B, double t, RandomSource&) {
  return wipe(L, t, scaled(C, scale_of(B)));
}

Frame _effect_wipe_random(int L, RgbColor, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  return wipe(L, t, hue_color(hue_of_second(t, rng), S));
}

Frame _effect_random_colors(int L, RgbColor, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  SeededDraws draws(rng, trunc_i(t * 5));
  Frame f(L);
  for (i64 i = 0; i < L; ++i) set(f, i, hue_color(draws.rand(), S));
  return f;
}

Frame _effect_sweep(int L, RgbColor C, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  double pos = mod(t * 1.5 * L, static_cast<double>(L));
  i64 f = std::max<i64>(5, div_floor(L, 4));
  Frame frame(L);
  for (i64 i = 0; i < L; ++i) {
    double d = ring_distance(i, pos, L);
    if (d < f) set(frame, i, at_intensity(C, S, std::pow(falloff(d, f), 0.5)));
  }
  return frame;
}

Frame _effect_dynamic(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  for (i64 i = 0; i < L; ++i) set(f, i, hue_color(along(i, L, t * 0.3), S));
  return f;
}

Frame _effect_colorloop(int L, RgbColor, int B, double t, RandomSource&) {
  return flash(L, true, hue_color(mod(t * 0.2, 1.0), scale_of(B)));
}

Frame _effect_rainbow(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  double o = mod(t * 0.5, 1.0);
  Frame f(L);
  for (i64 i = 0; i < L; ++i) set(f, i, hue_color(along(i, std::max(1, L), o), S));
  return f;
}

Frame _effect_scan(int L, RgbColor C, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Eye eye = scan_eye(L, t);
  i64 pos = eye_centre(eye.p, eye.c);
  Frame f(L);
  for (i64 i = 0; i < L; ++i) {
    i64 d = std::abs(i - pos);
    if (d < eye.e) set(f, i, at_intensity(C, S, falloff(d, eye.e)));
  }
  return f;
}

Frame _effect_scan_dual(int L, RgbColor C, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Eye eye = scan_eye(L, t);
  double p2 = mod(eye.p + eye.c, static_cast<double>(2 * eye.c));
  const i64 centres[] = {eye_centre(eye.p, eye.c), eye_centre(p2, eye.c)};
  Frame f(L);
  for (i64 i = 0; i < L; ++i) {
    double x = 0;
    for (i64 pos : centres) {
      i64 d = std::abs(i - pos);
      if (d < eye.e) x = std::max(x, falloff(d, eye.e));
    }
    set(f, i, at_intensity(C, S, x));
  }
  return f;
}

Frame _effect_fade(int L, RgbColor C, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  return flash(L, true, at_intensity(C, S, wave(t * 0.5 * 2 * PI)));
}

Frame _effect_theater_chase(int L, RgbColor C, int B, double t, RandomSource&) {
  return chase(L, 3, step(t, 3.0, 3), scaled(C, scale_of(B)));
}

Frame _effect_theater_chase_rainbow(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  i64 o = step(t, 3.0, 3);
  double hoff = mod(t * 0.3, 1.0);
  Frame f(L);
  light_every(f, 3, o, [&](i64 i) { return hue_color(along(i, L, hoff), S); });
  return f;
}

Frame _effect_running_lights(int L, RgbColor C, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  double w = L / 3.0;
  double shift = t * 2.0 * L / 2;
  Frame f(L);
  for (i64 i = 0; i < L; ++i) {
    double q = mod(i + shift, static_cast<double>(L));
    set(f, i, at_intensity(C, S, wave(q * 2 * PI / w)));
  }
  return f;
}

Frame _effect_saw(int L, RgbColor C, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  for (i64 i = 0; i < L; ++i) set(f, i, at_intensity(C, S, along(i, L, t * 2.0)));
  return f;
}

Frame _effect_twinkle(int L, RgbColor C, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  SeededDraws draws(rng, trunc_i(t * 10));
  Frame f(L);
  for (i64 i = 0; i < L; ++i)
    if (draws.rand() < 0.2) set(f, i, at_intensity(C, S, draws.rand()));
  return f;
}

Frame _effect_dissolve(int L, RgbColor C, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  SeededDraws draws(rng, trunc_i(t * 8));
  double on = 0.3 + 0.4 * (mod(t, 2.0) / 2.0);
  const Rgb01 lit = scaled(C, S);
  Frame f(L);
  for (i64 i = 0; i < L; ++i)
    if (draws.rand() < on) set(f, i, lit);
  return f;
}

Frame _effect_dissolve_random(int L, RgbColor, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  auto& r = left_seeded(rng, trunc_i(t * 5));
  Frame f(L);
  pick_leds(f, r, std::max<i64>(1, div_floor(L, 10)), [&](RandomSource& d) { return hsv_color(d.rand(), 1.0, S); });
  return f;
}

Frame _effect_sparkle(int L, RgbColor C, int B, double t, RandomSource& rng) {
  SeededDraws draws(rng, trunc_i(t * 20));
  return sparkle(L, C, B, draws, 0.1, std::max<i64>(1, div_floor(L, 15)));
}

Frame _effect_sparkle_dark(int L, RgbColor C, int B, double t, RandomSource& rng) {
  auto& r = left_seeded(rng, trunc_i(t * 15));
  return sparkle(L, C, B, r, 0.05, std::max<i64>(1, div_floor(L, 8)));
}

Frame _effect_hyper_sparkle(int L, RgbColor C, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  auto& r = left_seeded(rng, trunc_i(t * 30));
  Frame f(L);
  pick_leds(f, r, std::max<i64>(2, div_floor(L, 4)), [&](RandomSource& d) { return at_intensity(C, S, d.uniform(0.5, 1.0)); });
  return f;
}

Frame _effect_strobe(int L, RgbColor C, int B, double t, RandomSource&) {
  return flash(L, mod(t * 10.0, 1.0) < 0.1, scaled(C, scale_of(B)));
}

Frame _effect_strobe_rainbow(int L, RgbColor, int B, double t, RandomSource&) {
  return flash(L, mod(t * 8.0, 1.0) < 0.15, hue_color(mod(t * 0.5, 1.0), scale_of(B)));
}

Frame _effect_multi_strobe(int L, RgbColor C, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  // Seeded in the dark steps too, so what the next unseeded renderer draws depends only on t.
  auto& r = left_seeded(rng, trunc_i(t * 10));
  Frame f(L);
  if (mod(trunc_i(t * 10), i64{2}) == 1) return f;
  const Rgb01 lit = scaled(C, S);
  i64 z = div_floor(L, 5);
  // Five draws even when z is 0, so the sequence left behind does not depend on L.
  for (i64 k = 0; k < 5; ++k)
    if (r.rand() > 0.5) light_range(f, k * z, std::min<i64>(k * z + z, L), lit);
  return f;
}

Frame _effect_blink_rainbow(int L, RgbColor C, int B, double t, RandomSource& rng) {
  if (phase(t, 3.0) < 0.5) return _effect_colorloop(L, C, B, t, rng);
  return Frame(L);
}

Frame _effect_android(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Eye eye = bouncing_eye(L, t, std::max<i64>(1, div_floor(L, 20)), 1.5);
  i64 pos = eye_centre(eye.p, eye.c);
  const Rgb01 base{static_cast<double>(trunc_i(164 * S)), static_cast<double>(trunc_i(198 * S)),
                   static_cast<double>(trunc_i(57 * S))};
  Frame f(L);
  for (i64 i = 0; i < L; ++i) {
    i64 d = std::abs(i - pos);
    if (d < eye.e) {
      // The eye blends from the base green toward white at its centre.
      double x = falloff(d, eye.e);
      f.set(i, 255 * S * x + base.r * (1 - x), 255 * S * x + base.g * (1 - x), 255 * S * x + base.b * (1 - x));
    } else {
      set(f, i, base);
    }
  }
  return f;
}

Frame _effect_chase_color(int L, RgbColor C, int B, double t, RandomSource&) {
  return color_chase(L, t, scaled(C, scale_of(B)));
}

Frame _effect_chase_random(int L, RgbColor, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  return color_chase(L, t, hue_color(hue_of_second(t, rng), S));
}

Frame _effect_chase_rainbow(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  i64 pos = trunc_i(mod(t * 2.0 * L, static_cast<double>(L)));
  // One hue for the whole run, taken from where the head is on the segment.
  double h = mod(static_cast<double>(pos) / std::max(1, L), 1.0);
  Frame f(L);
  for (i64 i = 0; i < L; ++i) {
    double d = ring_distance(i, static_cast<double>(pos), L);
    if (d < 5) set(f, i, hue_color(h, S, falloff(d, 5)));
  }
  return f;
}

Frame _effect_chase_flash(int L, RgbColor C, int B, double t, RandomSource&) {
  i64 s = std::max<i64>(3, div_floor(L, 8));
  i64 o = step(t, 4.0, 2 * s);
  // Two steps of every s flash the chase; the rest of the cycle is dark.
  if (mod(o, s) >= 2) return Frame(L);
  return chase(L, s, o, scaled(C, scale_of(B)));
}

namespace {

constexpr RendererEntry RENDERERS[] = {
    {0, _effect_solid},
    {1, _effect_blink},
    {2, _effect_breathe},
    {3, _effect_wipe},
    {4, _effect_wipe_random},
    {5, _effect_random_colors},
    {6, _effect_sweep},
    {7, _effect_dynamic},
    {8, _effect_colorloop},
    {9, _effect_rainbow},
    {10, _effect_scan},
    {11, _effect_scan_dual},
    {12, _effect_fade},
    {13, _effect_theater_chase},
    {14, _effect_theater_chase_rainbow},
    {15, _effect_running_lights},
    {16, _effect_saw},
    {17, _effect_twinkle},
    {18, _effect_dissolve},
    {19, _effect_dissolve_random},
    {20, _effect_sparkle},
    {21, _effect_sparkle_dark},
    {22, _effect_hyper_sparkle},
    {23, _effect_strobe},
    {24, _effect_strobe_rainbow},
    {25, _effect_multi_strobe},
    {26, _effect_blink_rainbow},
    {27, _effect_android},
    {28, _effect_chase_color},
    {29, _effect_chase_random},
    {30, _effect_chase_rainbow},
    {31, _effect_chase_flash},
};

}  // namespace

std::span<const RendererEntry> renderers_000_031() { return RENDERERS; }

}  // namespace velarix::effects
