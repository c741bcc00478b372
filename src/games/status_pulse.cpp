/*
 * Computes the bytes of a status strip for one moment of a pulse, and the progress fraction that
 * can steer its colour. build_status_pulse_data first turns the settings into one colour and a
 * brightness scale, then turns the phase into a sweep position or a fade level, and last writes
 * the lit LEDs into a Frame that starts dark. Nothing is kept between calls, so the caller
 * supplies phase and colour weight each time.
 */
#include "games/status_pulse.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "util/json_rules.hpp"
#include "util/num.hpp"

namespace velarix::games {

namespace {

constexpr const char* STATUS_COLOR_DEFAULT = "#22c55e";
constexpr const char* STATUS_COLOR_TO_DEFAULT = "#ef4444";

// Clamped to [0, 1] with NaN landing on the upper bound's side rather than escaping the range.
double unit(double x) {
  double upper = x < 1.0 ? x : 1.0;
  return upper > 0.0 ? upper : 0.0;
}

enum class Direction { left, right, center };

Direction direction_of(const Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text == "right") return Direction::right;
    if (text == "center") return Direction::center;
  }
  return Direction::left;
}

}  // namespace

// With target 100, current 37 and 10 LEDs the ratio is 0.37 and the total 3.7, so the result is
// about 0.7. A total that lands on a whole LED, a full bar included, gives 0.
double compute_pulse_progress(const Json& target, const Json& current, const Json& led_count) {
  if (is_empty(target) || is_empty(led_count)) return 0;
  double now = current.is_null() ? 0.0 : to_real(current);
  double ratio = (now > 0.0 ? now : 0.0) / std::max(1.0, to_real(target));
  double total = unit(ratio) * static_cast<double>(std::max<std::int64_t>(1, to_integer(led_count)));
  return unit(total - std::trunc(total));
}

RgbColor blend_color(const RgbColor& a, const RgbColor& b, double t) {
  return {lerp(a.r, b.r, t), lerp(a.g, b.g, t), lerp(a.b, b.b, t)};
}

Frame build_status_pulse_data(std::int64_t total_len, const Json& config, double phase, double /*progress*/,
                              double color_t) {
  std::int64_t n = std::max<std::int64_t>(0, total_len);
  Frame out(static_cast<std::size_t>(n) * 3, 0);
  if (n == 0) return out;

  std::string base = normalize_color(get_or_null(config, "statusColor")).value_or(STATUS_COLOR_DEFAULT);
  std::string alt = normalize_color(get_or_null(config, "statusPulseColorTo")).value_or(STATUS_COLOR_TO_DEFAULT);
  double scale = clamp_number(get_or_null(config, "statusBrightness"), 0, 255, 0) / 255;

  double p = unit(phase);
  double factor = is_empty(get_or_null(config, "statusPulseGradientEnabled")) ? 0.0 : color_t;
  RgbColor colour = blend_color(hex_to_rgb(Json(base)), hex_to_rgb(Json(alt)), unit(factor));

  bool sweeping = p < 0.5;
  double q = unit(sweeping ? p / 0.5 : (p - 0.5) / 0.5);
  double edge = q * static_cast<double>(std::max<std::int64_t>(1, n));
  // Adding 0.999 before truncating counts a partly reached LED as lit. With 10 LEDs and phase
  // 0.23, q is 0.46 and edge 4.6, so lit is 5 and fade 0.6: for direction left, LEDs 0 to 3 are
  // full and LED 4 is at 0.6.
  double lit = std::max(0.0, std::min(static_cast<double>(n), std::trunc(edge + 0.999)));
  double fade = edge - std::trunc(edge);
  double centre = static_cast<double>(n - 1) / 2;
  Direction direction = direction_of(get_or_null(config, "statusDirection"));

  for (std::int64_t i = 0; i < n; ++i) {
    double intensity;
    if (sweeping) {
      double rank = static_cast<double>(i);
      if (direction == Direction::right) rank = static_cast<double>(n - 1 - i);
      if (direction == Direction::center) rank = std::abs(static_cast<double>(i) - centre);
      intensity = rank < lit - 1 ? 1.0 : (rank == lit - 1 ? fade : 0.0);
    } else {
      // The second half has no position: phase 0.75 gives q 0.5, so every LED sits at half
      // intensity.
      intensity = 1 - q;
    }
    if (intensity <= 0) continue;
    std::uint8_t* led = out.data() + 3 * i;
    const int channels[3] = {colour.r, colour.g, colour.b};
    for (int k = 0; k < 3; ++k) {
      double v = num::round_half_even(static_cast<double>(channels[k]) * scale * intensity);
      led[k] = static_cast<std::uint8_t>(std::max(0.0, std::min(255.0, v)));
    }
  }
  return out;
}

}  // namespace velarix::games
