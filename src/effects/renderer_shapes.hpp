#pragma once
// What the four renderer files share. Kept out of renderers.hpp, which every user of the
// catalogue includes, so that names as common as RED stay within these files. Each helper is the
// expression the formulas write, in the same order of operations.
#include <cmath>
#include <cstdint>

#include "effects/kit.hpp"

namespace velarix::effects {

inline constexpr RgbColor RED{255, 0, 0};
inline constexpr RgbColor GREEN{0, 255, 0};
inline constexpr RgbColor BLUE{0, 0, 255};
inline constexpr RgbColor WHITE{255, 255, 255};

// 0 at the trough of a sine, 1 at its crest.
inline double wave(double angle) { return (std::sin(angle) + 1) / 2; }

// i / L as a real: where LED i lies along the segment, from 0 up to just below 1.
inline double along(std::int64_t i, int L) { return static_cast<double>(i) / L; }

// Which of `count` steps is shown, stepping `rate` times a second.
inline std::int64_t step(double t, double rate, std::int64_t count) { return mod(trunc_i(t * rate), count); }

// A ring of the given radius round the real centre c: LEDs whose distance e from the ring is
// below width get paint(i, 1 - e / width).
template <class Paint>
void ring(int L, double c, double radius, double width, Paint paint) {
  for (int i = 0; i < L; ++i) {
    double e = std::abs(std::abs(i - c) - radius);
    if (e < width) paint(i, 1.0 - e / width);
  }
}

// count LEDs, each drawn as a position and then a hue from the generator left seeded with seed,
// lit at the intensity that its position gives at this instant. Later twinkles overwrite earlier
// ones on the same LED.
template <class IntensityAt>
Frame twinkles(int L, int B, RandomSource& rng, std::int64_t seed, std::int64_t count, IntensityAt intensity_at) {
  const double S = scale_of(B);
  Frame f(L);
  auto& r = left_seeded(rng, seed);
  for (std::int64_t k = 0; k < count; ++k) {
    std::int64_t p = r.randint(0, L - 1);
    double h = r.rand();
    set(f, p, hsv_color(h, 1.0, S * intensity_at(p)));
  }
  return f;
}

}  // namespace velarix::effects
