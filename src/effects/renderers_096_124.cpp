// Effects 96-124 of the catalogue.
//
// Every channel is computed in double precision in exactly the order its formula is written and
// truncated by the Frame's writes: the bytes sent to a device have to match byte for byte, so no
// expression below is "simplified", reordered or vectorised, even where the algebra allows it.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "effects/renderer_shapes.hpp"
#include "effects/renderers.hpp"

namespace velarix::effects {

namespace {

// The waves of these effects measure one turn as 6.28, a little short of 2π. Their look (and
// every byte they produce) depends on it, so it stays as it is.
constexpr double TURN = 6.28;

// A Frame whose LEDs are set in index order from colour_at(i).
template <class ColourAt>
Frame each_led(int L, ColourAt colour_at) {
  Frame f(L);
  for (int i = 0; i < L; ++i) set(f, i, colour_at(i));
  return f;
}

// A head at pos and the count - 1 LEDs behind it (toward LED 0); write(o, led) is called for
// o = 0, 1, ... with the LEDs that lie inside the segment. A tail never wraps past either end.
template <class Write>
void along_tail(int L, std::int64_t pos, int count, Write write) {
  for (int o = 0; o < count; ++o) {
    std::int64_t led = pos - o;
    if (led >= 0 && led < L) write(o, led);
  }
}

// Three travelling sine waves of weights 0.3, 0.2 and 0.15 over a start value, summed left to
// right (start + w1 + w2 + w3): the sea of Pacifica and the hue field of Noise16 1.
double three_waves(double start, double p, double T, double f1, double f2, double f3) {
  return start + std::sin((p * f1 + T) * TURN) * 0.3 + std::sin((p * f2 - T * 0.7) * TURN) * 0.2 +
         std::sin((p * f3 + T * 1.3) * TURN) * 0.15;
}

// Red, green and blue as three sine waves a third of a turn apart; spread is how many of their
// periods lie along the segment.
Frame phased_waves(int L, int B, double t, double spread) {
  const double S = scale_of(B);
  return each_led(L, [&](int i) {
    double a = along(i, L) * spread + t * 2;
    double xr = wave(a * TURN);
    double xg = wave((a + 0.33) * TURN);
    double xb = wave((a + 0.66) * TURN);
    return Rgb01{xr * 255 * S, xg * 255 * S, xb * 255 * S};
  });
}

}  // namespace

Frame _effect_drip(int L, RgbColor C, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  Frame f(L);
  SeededDraws draws(rng, trunc_i(t * 7));
  const std::int64_t n = std::max<std::int64_t>(2, div_floor(L, 25));
  for (std::int64_t k = 0; k < n; ++k) {
    // Drawn for every drip, started or not, so each drip's speed keeps its place in the sequence.
    double sp = 2.0 * (0.8 + draws.rand() * 0.4);
    double tau = t - k * 0.5;
    if (tau > 0) {
      std::int64_t pos = trunc_i(mod(tau * sp * L, static_cast<double>(L)));
      along_tail(L, pos, 4, [&](int o, std::int64_t led) { set(f, led, at_intensity(C, S, 1.0 - o * 0.25)); });
    }
  }
  return f;
}

Frame _effect_plasma(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  return each_led(L, [&](int i) {
    double w1 = std::sin(i * 0.1 + t * 2);
    double w2 = std::sin(i * 0.08 - t * 1.5);
    double w3 = std::sin((i + t * 10) * 0.05);
    return hue_color(((w1 + w2 + w3) / 3 + 1) / 2, S);
  });
}

Frame _effect_percent(int L, RgbColor C, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  const double p = wave(t * 2);
  const std::int64_t n = trunc_i(L * p);
  Frame f(L);
  for (std::int64_t i = 0; i < n; ++i) set(f, i, scaled(C, S));
  return f;
}

Frame _effect_ripple_rainbow(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  const double c = L / 2.0;
  const double w = mod(t * 2.0 * L, L / 2.0);
  const double h = mod(w / (L / 2.0), 1.0);
  Frame f(L);
  ring(L, c, w, 5, [&](int i, double level) { set(f, i, hue_color(h, S, level)); });
  return f;
}

Frame _effect_heartbeat(int L, RgbColor C, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  const double beat = 60.0 / 60;  // one beat a second: 60 beats a minute
  const double tau = mod(t, beat);
  double x = 0.1;
  if (tau < 0.15)
    x = std::sin(tau / 0.15 * PI);
  else if (tau > 0.2 && tau < 0.35)
    x = std::sin((tau - 0.2) / 0.15 * PI) * 0.8;
  Frame f(L);
  fill(f, at_intensity(C, S, x));
  return f;
}

Frame _effect_pacifica(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  return each_led(L, [&](int i) {
    double x = std::clamp(three_waves(0.5, along(i, L), t * 0.5, 4, 7, 11), 0.0, 1.0);
    return at_intensity(RgbColor{10, 120, 200}, S, x);
  });
}

Frame _effect_candle_multi(int L, RgbColor, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  const std::int64_t n = std::max<std::int64_t>(2, div_floor(L, 8));
  const std::int64_t z = div_floor(L, n);
  Frame f(L);
  for (std::int64_t c = 0; c < n; ++c) {
    // Candle c takes the seed that candle c + 1 had a tenth of a second earlier, so the flicker
    // travels from candle to candle.
    double flicker = left_seeded(rng, num::checked_add(c, trunc_i(t * 10))).uniform(0.7, 1.0);
    for (std::int64_t i = c * z; i < std::min<std::int64_t>(c * z + z, L); ++i)
      set(f, i, at_intensity(RgbColor{255, 100, 0}, S, flicker));
  }
  return f;
}

Frame _effect_solid_glitter(int L, RgbColor C, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  Frame f(L);
  fill(f, scaled(C, S));
  auto& r = left_seeded(rng, trunc_i(t * 20));
  const std::int64_t m = std::max<std::int64_t>(1, div_floor(L, 10));
  for (std::int64_t k = 0; k < m; ++k) set(f, r.randint(0, L - 1), scaled(WHITE, S));
  return f;
}

Frame _effect_sunrise(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  const double q = mod(t, 10.0) / 10.0;
  Rgb01 c;
  if (q < 0.2) {
    double u = q / 0.2;
    c = {0, 0, 50 * u * S};
  } else if (q < 0.4) {
    double u = (q - 0.2) / 0.2;
    c = {255 * u * S, 100 * u * S, 50 * (1 - u) * S};
  } else if (q < 0.6) {
    double u = (q - 0.4) / 0.2;
    c = {255 * S, (100 + 155 * u) * S, 0};
  } else if (q < 0.8) {
    double u = (q - 0.6) / 0.2;
    c = {255 * S, 255 * S, 255 * u * S};
  } else {
    c = {255 * S, 255 * S, 255 * S};
  }
  Frame f(L);
  fill(f, c);
  return f;
}

Frame _effect_phased(int L, RgbColor, int B, double t, RandomSource&) { return phased_waves(L, B, t, 3); }

Frame _effect_twinkleup(int L, RgbColor, int B, double t, RandomSource& rng) {
  return twinkles(L, B, rng, trunc_i(t), std::max<std::int64_t>(2, div_floor(L, 8)), [&](std::int64_t p) {
    double ph = mod(t * 3 + p * 0.1, 2.0);
    return ph < 1.0 ? ph : 2.0 - ph;
  });
}

Frame _effect_noisepal(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  return each_led(L, [&](int i) {
    double x = (along(i, L) + t * 0.5) * TURN;
    return hsv_color((std::sin(x * 5) * std::cos(x * 3) + 1) / 2, 1.0, S);
  });
}

Frame _effect_sinewave(int L, RgbColor C, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  const double wl = L / 2.0;
  return each_led(L, [&](int i) {
    double ph = (i / wl + t * 2.0) * 2 * PI;
    return at_intensity(C, S, wave(ph));
  });
}

Frame _effect_phased_noise(int L, RgbColor, int B, double t, RandomSource&) { return phased_waves(L, B, t, 8); }

Frame _effect_flow(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  return each_led(L, [&](int i) {
    double p = mod(along(i, L) + t * 1.0, 1.0);
    double w = wave(p * TURN * 2);
    return hsv_color(p, 1.0, S, w);
  });
}

Frame _effect_chunchun(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  Frame f(L);
  for (int d = 0; d < 3; ++d) {
    double sp = 2.0 + d * 0.5;
    std::int64_t pos = trunc_i(std::abs(std::sin(t * sp)) * (L - 1));
    along_tail(L, pos, 5, [&](int o, std::int64_t led) { raise(f, led, hsv_color(d / 3.0, 1.0, S, 1.0 - o / 5.0)); });
  }
  return f;
}

Frame _effect_dancing_shadows(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  return each_led(L, [&](int i) {
    double p = along(i, L);
    double x = (std::abs(std::sin((p * 3 + t) * TURN)) + std::abs(std::sin((p * 5 - t * 1.3) * TURN)) +
                std::abs(std::sin((p * 7 + t * 0.7) * TURN))) /
               3.0;
    return Rgb01{x * 150 * S, x * 50 * S, x * 200 * S};
  });
}

Frame _effect_washing_machine(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  return each_led(L, [&](int i) {
    double q = mod(i + t * 3 * L, static_cast<double>(L));
    double angle = q / L * TURN;
    double x = (std::cos(angle * 4) + 1) / 2;
    double h = mod(angle / TURN + t * 0.2, 1.0);
    return hsv_color(h, 1.0, S * x);
  });
}

Frame _effect_candy_cane(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  const std::int64_t z = std::max<std::int64_t>(1, div_floor(L, 10));
  const std::int64_t o = mod(trunc_i(t * 10), 2 * z);
  return each_led(L, [&](int i) { return mod(i + o, 2 * z) < z ? scaled(RED, S) : scaled(WHITE, S); });
}

Frame _effect_blends(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  const Rgb01 c1 = _hsv_to_rgb(mod(t * 0.1, 1.0), 1.0, S);
  const Rgb01 c2 = _hsv_to_rgb(mod(t * 0.1 + 0.5, 1.0), 1.0, S);
  return each_led(L, [&](int i) {
    double w = wave((along(i, L) + t * 0.5) * TURN);
    return Rgb01{(c1.r * w + c2.r * (1 - w)) * 255, (c1.g * w + c2.g * (1 - w)) * 255,
                 (c1.b * w + c2.b * (1 - w)) * 255};
  });
}

Frame _effect_tv_simulator(int L, RgbColor, int B, double t, RandomSource& rng) {
  const double S = scale_of(B);
  auto& r = left_seeded(rng, trunc_i(t * 20));
  // One statement per draw: the order of the draws is part of the picture.
  RgbColor base;
  base.r = static_cast<int>(r.randint(100, 255));
  base.g = static_cast<int>(r.randint(100, 255));
  base.b = static_cast<int>(r.randint(150, 255));
  const double flicker = r.uniform(0.7, 1.0);
  return each_led(L, [&](int) {
    double x = std::clamp(flicker + r.uniform(-0.1, 0.1), 0.6, 1.0);
    return at_intensity(base, S, x);
  });
}

Frame _effect_dynamic_smooth(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  return each_led(L, [&](int i) {
    double p = along(i, L);
    double w1 = std::sin((p * 2 + t * 1.0) * TURN);
    double w2 = std::sin((p * 3 - t * 0.7) * TURN);
    double h = mod((w1 + w2) / 4 + 0.5 + t * 0.1, 1.0);
    double x = (std::cos((p + t * 0.5) * TURN) + 1) / 2;
    return hsv_color(h, 1.0, S * x);
  });
}

Frame _effect_fillnoise8(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  return each_led(L, [&](int i) {
    double x = (along(i, L) + t * 0.3) * TURN;
    double n = ((std::sin(x * 4) + std::sin(x * 7) + std::sin(x * 13)) / 3 + 1) / 2;
    return hsv_color(mod(n * 0.3 + 0.5, 1.0), 0.8, S);
  });
}

Frame _effect_noise16_1(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  return each_led(L, [&](int i) {
    double n = three_waves(0.0, along(i, L), t * 1.2, 16, 23, 37);
    return hsv_color((n + 1) / 2, 1.0, S);
  });
}

Frame _effect_noise16_2(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  const double T = t * 0.8;
  return each_led(L, [&](int i) {
    double x = along(i, L);
    double n = std::cos((x * 12 + T * 2) * TURN) * 0.4 + std::sin((x * 19 - T) * TURN) * 0.3;
    return hsv_color(mod((n + 1) / 2 + 0.3, 1.0), 0.9, S);
  });
}

Frame _effect_noise16_3(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  const double T = t * 1.5;
  return each_led(L, [&](int i) {
    double x = along(i, L);
    double n = std::sin((x * 8 + T) * TURN) * std::cos((x * 13 - T * 0.5) * TURN);
    n = std::pow((n + 1) / 2, 1.5);
    return hsv_color(n, 1.0, S * n);
  });
}

Frame _effect_noise16_4(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  return each_led(L, [&](int i) {
    double x = along(i, L);
    double n = 0;
    for (int k = 0; k < 4; ++k) {
      double f = 1 << k;  // 2^k
      double a = 1.0 / (k + 1);
      n = n + std::sin((x * 10 * f + t * (k + 1) * 0.5) * TURN) * a;
    }
    return hsv_color(mod((n + 1) / 2 + t * 0.1, 1.0), 0.85, S);
  });
}

Frame _effect_colortwinkles(int L, RgbColor, int B, double t, RandomSource& rng) {
  return twinkles(L, B, rng, trunc_i(t * 5), std::max<std::int64_t>(3, div_floor(L, 5)), [&](std::int64_t p) {
    double ph = mod(t * 6 + p * 0.2, 1.0);
    return ph < 0.5 ? ph * 2 : (1.0 - ph) * 2;
  });
}

Frame _effect_lake2(int L, RgbColor, int B, double t, RandomSource&) {
  const double S = scale_of(B);
  return each_led(L, [&](int i) {
    double p = along(i, L);
    double x = std::clamp(0.5 + std::sin((p * 12 + t * 1.5) * TURN) * 0.25 + std::sin((p * 8 - t * 2) * TURN) * 0.2 +
                              std::cos((p * 15 + t * 1.2) * TURN) * 0.15 + std::sin((p * 20 - t * 0.8) * TURN) * 0.1,
                          0.0, 1.0);
    std::int64_t r = trunc_i(10 * S * x), g = trunc_i(140 * S * x), b = trunc_i(220 * S * x);
    if (x > 0.85) {
      // The highlight scales the already dimmed base by S a second time, so below full
      // brightness a crest comes out darker than the water beside it. That is this effect's
      // established look, not an accident to tidy up.
      double hl = (x - 0.85) / 0.15;
      r = trunc_i((r + 100 * hl) * S);
      g = trunc_i((g + 100 * hl) * S);
      b = trunc_i((b + 50 * hl) * S);
    }
    return Rgb01{static_cast<double>(std::min<std::int64_t>(r, 255)), static_cast<double>(std::min<std::int64_t>(g, 255)),
                 static_cast<double>(std::min<std::int64_t>(b, 255))};
  });
}

namespace {

constexpr RendererEntry RENDERERS[] = {
    {96, _effect_drip},
    {97, _effect_plasma},
    {98, _effect_percent},
    {99, _effect_ripple_rainbow},
    {100, _effect_heartbeat},
    {101, _effect_pacifica},
    {102, _effect_candle_multi},
    {103, _effect_solid_glitter},
    {104, _effect_sunrise},
    {105, _effect_phased},
    {106, _effect_twinkleup},
    {107, _effect_noisepal},
    {108, _effect_sinewave},
    {109, _effect_phased_noise},
    {110, _effect_flow},
    {111, _effect_chunchun},
    {112, _effect_dancing_shadows},
    {113, _effect_washing_machine},
    {114, _effect_candy_cane},
    {115, _effect_blends},
    {116, _effect_tv_simulator},
    {117, _effect_dynamic_smooth},
    {118, _effect_fillnoise8},
    {119, _effect_noise16_1},
    {120, _effect_noise16_2},
    {121, _effect_noise16_3},
    {122, _effect_noise16_4},
    {123, _effect_colortwinkles},
    {124, _effect_lake2},
};

}  // namespace

std::span<const RendererEntry> renderers_096_124() { return RENDERERS; }

}  // namespace velarix::effects
