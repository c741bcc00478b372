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

}  // namespace velarix::effects
