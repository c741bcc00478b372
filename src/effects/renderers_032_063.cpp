// Effects 32-63 of the catalogue.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "effects/renderer_shapes.hpp"
#include "effects/renderers.hpp"

namespace velarix::effects {

namespace {

using i64 = std::int64_t;

constexpr RgbColor AMBER{255, 200, 0};
constexpr RgbColor YELLOW{255, 255, 0};
constexpr RgbColor MAGENTA{255, 0, 255};
constexpr RgbColor CYAN{0, 255, 255};
constexpr RgbColor ORANGE{255, 100, 0};
constexpr RgbColor PURPLE{128, 0, 128};

constexpr std::array<RgbColor, 5> CIRCUS_PALETTE{RED, YELLOW, BLUE, GREEN, MAGENTA};
constexpr std::array<RgbColor, 3> TRICOLOR_PALETTE{RED, WHITE, BLUE};
constexpr std::array<RgbColor, 6> PRIDE_PALETTE{{
    {228, 3, 3}, {255, 140, 0}, {255, 237, 0}, {0, 128, 38}, {0, 77, 255}, {117, 7, 135}}};

// A whole-LED head that runs `laps` laps per second toward higher indices.
i64 lap_head(double t, double laps, int L) { return mod(trunc_i(t * laps * L), i64{L}); }

// The LED under a real position that runs around the segment.
i64 led_at(double x, int L) { return trunc_i(mod(x, static_cast<double>(L))); }

// LEDs below L div 2 take `low`, the others `high`.
void halves(Frame& f, int L, const Rgb01& low, const Rgb01& high) {
  // The division rounds down, so on an odd segment the extra LED goes to `high`: with L = 5, half
  // is 2, LEDs 0-1 take `low` and LEDs 2-4 take `high`.
  const i64 half = div_floor(L, 2);
  for (i64 i = 0; i < L; ++i) set(f, i, i < half ? low : high);
}

// Stripes of z LEDs alternating between a and b; ph = 1 swaps them.
void stripes(Frame& f, int L, i64 z, i64 ph, const Rgb01& a, const Rgb01& b) {
  // The inner modulo is the parity of the stripe LED i falls in, and ph shifts that parity before
  // it picks a colour. With z = 2 and ph = 1, LED 0 is in stripe 0, gets 0 + 1 = 1 and shows b,
  // while LED 2 is in stripe 1, wraps to 0 and shows a.
  for (i64 i = 0; i < L; ++i) set(f, i, mod(mod(div_floor(i, z), i64{2}) + ph, i64{2}) == 0 ? a : b);
}

// LED i shows palette entry (i + o) mod N at brightness. Only o mod N matters, which keeps the
// sum inside 64 bits for any time.
template <std::size_t N>
void palette_run(Frame& f, int L, const std::array<RgbColor, N>& palette, i64 o, double S) {
  const i64 n = static_cast<i64>(N);
  // With five entries and o = 7 the shift is 2, so LED 0 shows entry 2 and LED 3 shows entry 0. As
  // o grows, the colours move toward LED 0.
  const i64 shift = mod(o, n);
  for (i64 i = 0; i < L; ++i) set(f, i, scaled(palette[static_cast<std::size_t>(mod(i + shift, n))], S));
}

// The linear blend of palette entries trunc(q) and the next one, formed first and then scaled.
// q must lie in [0, N).
template <std::size_t N>
Rgb01 palette_blend(const std::array<RgbColor, N>& palette, double q, double S) {
  // k indexes the array directly, which is why q must stay below N. Only the next index wraps, so
  // the last entry blends back into the first: with N = 3 and q = 2.25, k is 2, k2 is 0 and w is
  // 0.25, giving three quarters of entry 2 and one quarter of entry 0.
  const i64 k = trunc_i(q);
  const i64 k2 = mod(k + 1, static_cast<i64>(N));
  const double w = q - k;
  const RgbColor a = palette[static_cast<std::size_t>(k)], b = palette[static_cast<std::size_t>(k2)];
  return {(a.r * (1 - w) + b.r * w) * S, (a.g * (1 - w) + b.g * w) * S, (a.b * (1 - w) + b.b * w) * S};
}

// The eye of both scanners: radius e, travel c and the phase p over a back-and-forth of 2c.
// Three LEDs leave no travel, and the zero modulus fails the Frame.
struct ScannerEye {
  i64 e;
  i64 c;
  double p;
};

// The phase advances by 2·L LEDs per second and repeats after 2c, so a round trip takes c/L
// seconds. For L = 40, e is 5, c is 35 and the phase wraps at 70, after 0.875 s.
ScannerEye scanner_eye(int L, double t) {
  const i64 e = std::max<i64>(3, div_floor(L, 8));
  const i64 c = L - e;
  return {e, c, mod(t * 2.0 * L, static_cast<double>(2 * c))};
}

// Callers must keep d below e: the square would make the value climb again beyond it, back to 1 at
// d = 2e. Inside the eye it falls quickly; for e = 5 and d = 2 it is 0.6 squared, or 0.36.
double eye_falloff(i64 d, i64 e) { return std::pow(1.0 - static_cast<double>(d) / e, 2); }

// Calls write(i, x) for every LED of a tail of f LEDs that ends at the head pos and is cut at
// LED 0, with x the tail's intensity at that LED.
template <class Write>
void comet_tail(i64 pos, i64 f, Write write) {
  // The lower bound keeps the distance behind the head at f - 1 or less, so the base of the power
  // is at least 1/f and cannot turn negative, which a power of 1.5 would turn into NaN. The loop
  // has no upper check against the segment, so pos must already be an LED index.
  for (i64 i = std::max<i64>(0, pos - f + 1); i <= pos; ++i)
    write(i, std::pow(1.0 - static_cast<double>(pos - i) / f, 1.5));
}

}  // namespace

Frame _effect_chase_flash_random(int L, RgbColor, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  Frame f(L);
  const i64 pos = lap_head(t, 3.0, L);
  // The head position is the seed, so each position always flashes in the same hue.
  const double h = left_seeded(rng, pos).rand();
  // The five LEDs trail behind the head at intensities 1, 0.8, 0.6, 0.4 and 0.2. The modulo
  // carries the tail over the start of the segment: with L = 10 and the head at 1, they are LEDs
  // 1, 0, 9, 8 and 7.
  for (i64 k = 0; k < 5; ++k) set(f, mod(pos - k, i64{L}), hsv_color(h, 1.0, S, 1.0 - k / 5.0));
  return f;
}

Frame _effect_rainbow_runner(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  // Hue is counted in degrees, one per LED, so a full rainbow needs 360 LEDs whatever L is. Time
  // adds 50 degrees per second, which moves the colours toward LED 0 and repeats every 7.2 s.
  for (i64 i = 0; i < L; ++i) set(f, i, hsv_color(mod(i + t * 5.0 * 10, 360.0) / 360.0, 1.0, S));
  return f;
}

Frame _effect_colorful(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  const double z = L / 5.0;
  for (i64 i = 0; i < L; ++i) {
    // z is left fractional so that five zones fill segments that 5 does not divide. For L = 12, z
    // is 2.4 and the zones hold 3, 2, 3, 2 and 2 LEDs; rounding z down to 2 would open a sixth
    // zone.
    const i64 k = trunc_i(i / z);
    set(f, i, hue_color(mod(k / 5.0 + t * 0.5, 1.0), S));
  }
  return f;
}

Frame _effect_traffic_light(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  const double ph = mod(t, 4.0) / 4.0;
  // The thresholds are fractions of the 4-s cycle, tested in rising order, so each one needs just
  // its upper bound. Green runs from 0.4 to 0.73, about 1.3 s, and each amber lasts 0.28 s. Red
  // closes the cycle and opens the next, so it holds for about 2.1 s without a break.
  const RgbColor c = ph < 0.33 ? RED : ph < 0.4 ? AMBER : ph < 0.73 ? GREEN : ph < 0.8 ? AMBER : RED;
  fill(f, scaled(c, S));
  return f;
}

Frame _effect_sweep_random(int L, RgbColor, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  Frame f(L);
  // Seeding with the sweep's number in a 2-s cycle gives four hues in a fixed turn.
  const i64 k = mod(trunc_i(t * 2.0), i64{4});
  const double h = left_seeded(rng, k).rand();
  // The fill crosses the segment in half a second, the same interval at which k advances, so the
  // hue changes just as the fill restarts from LED 0. Changing one rate alone would switch the
  // colour in mid-sweep.
  const double pos = mod(t * 2.0 * L, static_cast<double>(L));
  for (i64 i = 0; i < L && i < pos; ++i) set(f, i, hsv_color(h, 1.0, S));
  return f;
}

Frame _effect_running_color(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  // The factor 3 lays three hue turns along the segment; being whole, it lets the last LED lead on
  // smoothly to LED 0. The time term turns the hue twice per second.
  for (i64 i = 0; i < L; ++i) set(f, i, hue_color(mod(static_cast<double>(i) / L * 3 + t * 2.0, 1.0), S));
  return f;
}

Frame _effect_aurora(int L, RgbColor, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  Frame f(L);
  // Draws nothing, but leaves the shared source seeded for whoever draws next.
  left_seeded(rng, trunc_i(t));
  // The opposite sign of t in w2 sends that wave toward higher indices while w1 and w3 travel
  // toward LED 0, so the sum keeps changing shape instead of sliding along.
  for (i64 i = 0; i < L; ++i) {
    const double u = static_cast<double>(i) / L;
    // 6.28, 3.14 and 9.42 are the wave factors as tuned, not multiples of pi.
    const double w1 = std::sin(u * 6.28 + t * 2) * 0.5 + 0.5;
    const double w2 = std::sin(u * 3.14 - t * 1.5) * 0.5 + 0.5;
    const double w3 = std::sin(u * 9.42 + t * 3) * 0.5 + 0.5;
    // Each wave lies in 0..1, so their mean does too, and the channels stay within 50, 255 and 180
    // times S.
    const double x = (w1 + w2 + w3) / 3.0;
    f.set(i, x * 50 * S, x * 255 * S, x * 180 * S);
  }
  return f;
}

Frame _effect_running_random(int L, RgbColor, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  Frame f(L);
  // The seed changes five times a second, so the hues hold for 0.2 s while the pattern moves on.
  SeededDraws draws(rng, trunc_i(t * 5));
  const i64 o = lap_head(t, 3.0, L);
  // i counts places in the unshifted pattern, so hues are drawn in the same order wherever the
  // head is and travel with their LEDs. With L = 10 and o = 8, i = 0, 3, 6, 9 light LEDs 8, 1, 4
  // and 7.
  for (i64 i = 0; i < L; i += 3) {
    const double h = draws.rand();
    set(f, mod(i + o, i64{L}), hue_color(h, S));
  }
  return f;
}

Frame _effect_larson_scanner(int L, RgbColor C, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  const auto [e, c, p] = scanner_eye(L, t);
  // The position folds the phase into 0..c, so the centre turns back e LEDs short of L.
  const i64 pos = trunc_i(bounce(p, static_cast<double>(c)));
  for (i64 i = 0; i < L; ++i) {
    const i64 d = std::abs(i - pos);
    if (d < e) {
      set(f, i, at_intensity(C, S, eye_falloff(d, e)));
    } else if (d < 3 * e) {
      // Outside the eye a linear glow starts at 0.3 and reaches 0 at distance 3e. With e = 5,
      // distance 5 gives 0.3, distance 10 gives 0.15 and distance 14 gives 0.03. The eye itself
      // has dropped to 0.04 at distance 4, so the glow begins brighter than the eye's rim.
      const i64 q = d - e;
      set(f, i, at_intensity(C, S, 0.3 * (1.0 - static_cast<double>(q) / (e * 2))));
    }
  }
  return f;
}

Frame _effect_comet(int L, RgbColor C, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  const i64 tail = std::max<i64>(5, div_floor(L, 4));
  // The head makes 2.5 laps per second. When it jumps back to LED 0, the tail does not stay at the
  // far end but grows again behind the head.
  const i64 pos = led_at(t * 2.5 * L, L);
  comet_tail(pos, tail, [&](i64 i, double x) { set(f, i, at_intensity(C, S, x)); });
  return f;
}

Frame _effect_fireworks(int L, RgbColor, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  Frame f(L);
  SeededDraws draws(rng, trunc_i(t * 5));
  const i64 n = draws.randint(2, 3);
  for (i64 burst = 0; burst < n; ++burst) {
    // Centre, size and hue are drawn in this order for each burst; swapping them would change the
    // pictures that a seed produces.
    const i64 m = draws.randint(0, L - 1);
    const double a = draws.rand();
    const double h = draws.rand();
    // a sets both reach and dimness: a larger burst has a weaker centre, 1 - 0.7a. For L = 80 and
    // a = 0.5, rho is 5 and an LED 2 away gets 0.6 · 0.65 = 0.39. Below 8 LEDs rho is 0, the test
    // d < rho fails and the division by rho is not reached.
    const double rho = a * div_floor(L, 8);
    // Only LEDs closer than rho to the centre light; the loop bounds skip the rest.
    const i64 reach = static_cast<i64>(rho);
    for (i64 i = std::max<i64>(0, m - reach); i <= std::min<i64>(L - 1, m + reach); ++i) {
      const i64 d = std::abs(i - m);
      if (d < rho) raise(f, i, hue_color(h, S, (1.0 - d / rho) * (1.0 - a * 0.7)));
    }
  }
  return f;
}

Frame _effect_rain(int L, RgbColor C, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  Frame f(L);
  SeededDraws draws(rng, trunc_i(t * 15));
  const i64 drops = std::max<i64>(2, div_floor(L, 20));
  for (i64 n = 0; n < drops; ++n) {
    const i64 p = draws.randint(0, L - 1);
    const double x = draws.rand() * 0.8 + 0.2;
    // A drop is its head at x and two LEDs toward LED 0 at 0.7x and 0.4x. The index test cuts the
    // trail off at the start of the segment.
    for (i64 k = 0; k < 3 && p - k >= 0; ++k) set(f, p - k, at_intensity(C, S, x * (1.0 - k * 0.3)));
  }
  return f;
}

Frame _effect_merry_christmas(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  // The stripe width is rounded down, so the number of stripes need not be eight: 20 LEDs give
  // stripes of 2 and ten of them. Red and green trade places twice a second.
  stripes(f, L, std::max<i64>(1, div_floor(L, 8)), step(t, 2, 2), scaled(RED, S), scaled(GREEN, S));
  return f;
}

Frame _effect_fire_flicker(int L, RgbColor, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  Frame f(L);
  SeededDraws draws(rng, trunc_i(t * 30));
  for (i64 i = 0; i < L; ++i) {
    // Each LED takes two draws, brightness then green level, so adding a draw here would shift the
    // values of the LEDs after it.
    const double x = 0.7 + draws.rand() * 0.3;
    const i64 u = draws.randint(80, 140);
    f.set(i, 255 * S * x, u * S * x, 0);
  }
  return f;
}

Frame _effect_gradient(int L, RgbColor C, int B, double, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  // LED 0 is dark and the ramp stops one step short of full: with L = 10 the last LED is at 0.9.
  for (i64 i = 0; i < L; ++i) set(f, i, at_intensity(C, S, static_cast<double>(i) / L));
  return f;
}

Frame _effect_loading(int L, RgbColor C, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  const double p = mod(t, 1.0);
  // The bar restarts from nothing each second and brightens toward its tip. With n = 4 the
  // intensities are 0.5, 0.625, 0.75 and 0.875; with n = 0 the Frame stays black.
  const i64 n = trunc_i(p * L);
  for (i64 i = 0; i < n; ++i)
    set(f, i, at_intensity(C, S, 0.5 + 0.5 * (static_cast<double>(i) / std::max<i64>(1, n))));
  return f;
}

Frame _effect_police(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  const Rgb01 black{0, 0, 0};
  if (step(t, 4.0, 2) == 0)
    halves(f, L, scaled(RED, S), black);
  else
    halves(f, L, black, scaled(BLUE, S));
  return f;
}

Frame _effect_police_all(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  fill(f, scaled(step(t, 4, 2) == 0 ? RED : BLUE, S));
  return f;
}

Frame _effect_two_dots(int L, RgbColor C, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  const i64 pos1 = led_at(t * 2.0 * L, L);
  // Adding half the segment before the wrap keeps the second dot opposite the first. On an odd
  // segment the half is fractional: for L = 9 at t = 0 the dots are at LEDs 0 and 4.
  const i64 pos2 = led_at(t * 2.0 * L + L / 2.0, L);
  for (i64 pos : {pos1, pos2})
    for (i64 k = -2; k <= 2; ++k) raise(f, mod(pos + k, i64{L}), at_intensity(C, S, 1.0 - std::abs(k) * 0.3));
  return f;
}

Frame _effect_two_areas(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  const Rgb01 magenta = scaled(MAGENTA, S), cyan = scaled(CYAN, S);
  if (step(t, 2, 2) == 0)
    halves(f, L, magenta, cyan);
  else
    halves(f, L, cyan, magenta);
  return f;
}

Frame _effect_circus(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  palette_run(f, L, CIRCUS_PALETTE, mod(trunc_i(t * 3.0), i64{5}), S);
  return f;
}

Frame _effect_halloween(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  stripes(f, L, 1, step(t, 2.0, 2), scaled(ORANGE, S), scaled(PURPLE, S));
  return f;
}

Frame _effect_tricolor_chase(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  palette_run(f, L, TRICOLOR_PALETTE, trunc_i(t * 3.0), S);
  return f;
}

Frame _effect_tricolor_wipe(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  const double p = mod(t, 4.0);
  // k is the second within the 4-s cycle and w how far that second has run. At t = 1.5 with L =
  // 10, k is 1 and n is 5, so five LEDs are white.
  const i64 k = trunc_i(p);
  const double w = p - k;
  // The fourth second is dark, and the test also keeps k inside the three-entry palette.
  if (k < 3) {
    const i64 n = trunc_i(w * L);
    for (i64 i = 0; i < n; ++i) set(f, i, scaled(TRICOLOR_PALETTE[static_cast<std::size_t>(k)], S));
  }
  return f;
}

Frame _effect_tricolor_fade(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  // The modulo holds q below 3, as palette_blend requires. Each blend takes 2 s and the whole
  // cycle 6 s.
  fill(f, palette_blend(TRICOLOR_PALETTE, mod(t * 0.5, 3.0), S));
  return f;
}

Frame _effect_lightning(int L, RgbColor, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  Frame f(L);
  SeededDraws draws(rng, trunc_i(t * 20));
  // The first draw decides whether this twentieth of a second flashes, with a chance of 0.3;
  // brightness is drawn only for a flash.
  if (draws.rand() < 0.3) {
    const double x = draws.rand() * 0.5 + 0.5;
    f.fill(255 * S * x, 255 * S * x, 200 * S * x);
  }
  return f;
}

Frame _effect_icu(int L, RgbColor C, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  // The phase covers 0..4 in half a second, so each 0.1 window lasts 12.5 ms. Four short flashes
  // start 25 ms apart, and the rest of the half second is dark.
  const double ph = mod(t * 8.0, 4.0);
  if (ph < 0.1 || (0.2 < ph && ph < 0.3) || (0.4 < ph && ph < 0.5) || (0.6 < ph && ph < 0.7)) fill(f, scaled(C, S));
  return f;
}

Frame _effect_multi_comet(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  const i64 tail = std::max<i64>(5, div_floor(L, 6));
  for (i64 k = 0; k < 3; ++k) {
    // The heads keep a third of the segment between them, and k also fixes their hues at 0, 1/3
    // and 2/3.
    const i64 pos = led_at(t * 2.0 * L + k * (L / 3.0), L);
    comet_tail(pos, tail, [&](i64 i, double x) { raise(f, i, hue_color(k / 3.0, S, x)); });
  }
  return f;
}

Frame _effect_dual_larson_scanner(int L, RgbColor C, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  const auto [e, c, p] = scanner_eye(L, t);
  const double pos1 = bounce(p, static_cast<double>(c));
  // Since c is L - e, this is c - pos1: the mirror image within the same travel. For L = 40, pos1
  // = 10.5 gives 24.5, and the eyes cross in the middle.
  const double pos2 = L - pos1 - e;
  for (double eye : {pos1, pos2}) {
    const i64 pos = trunc_i(eye);
    for (i64 i = std::max<i64>(0, pos - e + 1); i < L && i < pos + e; ++i)
      raise(f, i, at_intensity(C, S, eye_falloff(std::abs(i - pos), e)));
  }
  return f;
}

Frame _effect_random_chase(int L, RgbColor, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  Frame f(L);
  const i64 pos = lap_head(t, 3.0, L);
  // Seed 0 in every frame: one fixed hue for as long as the effect runs.
  const Rgb01 c = hsv_color(left_seeded(rng, 0).rand(), 1.0, S);
  for (i64 k = 0; k < 3; ++k) set(f, mod(pos + k, i64{L}), c);
  return f;
}

Frame _effect_oscillate(int L, RgbColor C, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  // The swing takes 2 s. At its top pos equals L, one past the last LED, which is harmless because
  // pos is only measured against and not used as an index.
  const double pos = wave(t * 1.0 * PI) * L;
  const i64 spot = std::max<i64>(5, div_floor(L, 5));
  for (i64 i = 0; i < L; ++i) {
    const double d = std::abs(i - pos);
    if (d < spot) set(f, i, at_intensity(C, S, 1.0 - d / spot));
  }
  return f;
}

Frame _effect_pride_2015(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  for (i64 i = 0; i < L; ++i)
    set(f, i, palette_blend(PRIDE_PALETTE, mod(static_cast<double>(i) / L * 6 + t * 0.3, 6.0), S));
  return f;
}

namespace {

// The ids are written out beside their renderers, so a changed pair here changes which effect an
// id shows.
constexpr RendererEntry RENDERERS[] = {
    {32, _effect_chase_flash_random}, {33, _effect_rainbow_runner},
    {34, _effect_colorful},           {35, _effect_traffic_light},
    {36, _effect_sweep_random},       {37, _effect_running_color},
    {38, _effect_aurora},             {39, _effect_running_random},
    {40, _effect_larson_scanner},     {41, _effect_comet},
    {42, _effect_fireworks},          {43, _effect_rain},
    {44, _effect_merry_christmas},    {45, _effect_fire_flicker},
    {46, _effect_gradient},           {47, _effect_loading},
    {48, _effect_police},             {49, _effect_police_all},
    {50, _effect_two_dots},           {51, _effect_two_areas},
    {52, _effect_circus},             {53, _effect_halloween},
    {54, _effect_tricolor_chase},     {55, _effect_tricolor_wipe},
    {56, _effect_tricolor_fade},      {57, _effect_lightning},
    {58, _effect_icu},                {59, _effect_multi_comet},
    {60, _effect_dual_larson_scanner}, {61, _effect_random_chase},
    {62, _effect_oscillate},          {63, _effect_pride_2015},
};

}  // namespace

// The span points into the constant table, which lives as long as the program, so callers may keep
// it.
std::span<const RendererEntry> renderers_032_063() { return RENDERERS; }

}  // namespace velarix::effects
