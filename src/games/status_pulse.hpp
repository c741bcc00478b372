#pragma once
// The tap game's status strip as bytes: a pulse that sweeps a light along the strip in its
// first half and fades the whole strip out in its second half. Pure functions of their inputs.
#include <cstdint>

#include "games/frame_builders.hpp"
#include "util/color.hpp"
#include "util/json.hpp"

namespace velarix::games {

// How far the LED just past the bar's lit run is filled, in [0, 1]: current out of target
// scaled to led_count LEDs (made an integer first), fractional part only.
double compute_pulse_progress(const Json& target, const Json& current, const Json& led_count);

// The channel-wise lerp from a to b.
RgbColor blend_color(const RgbColor& a, const RgbColor& b, double t);

// The strip at `phase` (0 to 1) of a pulse, total_len LEDs, read from the status keys of
// `config` (statusColor, statusPulseColorTo, statusBrightness, statusPulseGradientEnabled,
// statusDirection). color_t blends the colour toward statusPulseColorTo when the gradient
// option is on; `progress` is what color_t was derived from and does not change the sweep.
Frame build_status_pulse_data(std::int64_t total_len, const Json& config, double phase, double progress,
                              double color_t);

}  // namespace velarix::games
