#include "games/frame_builders.hpp"

#include <charconv>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "devices/text_rules.hpp"
#include "util/json_rules.hpp"
#include "util/num.hpp"

namespace velarix::games {

namespace {

// max and min that keep the first argument unless the second one wins outright, so a NaN in
// second place never wins: max(0, NaN) is 0. The counters rely on this to turn a NaN into 0.
double first_max(double a, double b) { return b > a ? b : a; }
double first_min(double a, double b) { return b < a ? b : a; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t digits_at(std::string_view s, std::size_t pos) {
  std::size_t n = 0;
  while (pos + n < s.size() && is_digit(s[pos + n])) ++n;
  return n;
}

// A valid decimal text too large or too small for a double: infinity or zero, as its decimal
// exponent says (the position of its first significant digit plus the written exponent).
double beyond_double_range(std::string_view body) {
  std::size_t e = body.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t i = e + 1;
    bool minus = i < body.size() && body[i] == '-';
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    for (; i < body.size() && exponent < 1'000'000'000; ++i) exponent = exponent * 10 + (body[i] - '0');
    if (minus) exponent = -exponent;
  }
  std::string_view mantissa = body.substr(0, e);
  std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return 0.0;
  long long position = first < point ? static_cast<long long>(point - first) : -static_cast<long long>(first - point - 1);
  return position + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// Decimal notation only: hexadecimal floats and digit separators are not numbers here.
std::optional<double> parse_real_text(std::string_view raw) {
  std::string_view s = devices::strip_space(raw);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string_view body = s.substr(i);
  std::string word = devices::ascii_lower(body);
  if (word == "inf" || word == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  std::size_t pos = 0;
  std::size_t whole = digits_at(body, pos);
  pos += whole;
  std::size_t fraction = 0;
  if (pos < body.size() && body[pos] == '.') {
    ++pos;
    fraction = digits_at(body, pos);
    pos += fraction;
  }
  if (whole + fraction == 0) return std::nullopt;
  if (pos < body.size() && (body[pos] == 'e' || body[pos] == 'E')) {
    ++pos;
    if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) ++pos;
    std::size_t exponent = digits_at(body, pos);
    if (exponent == 0) return std::nullopt;
    pos += exponent;
  }
  if (pos != body.size()) return std::nullopt;
  // from_chars reads "." as the decimal point whatever locale the window toolkit set.
  double value = 0.0;
  auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (error == std::errc::result_out_of_range) value = beyond_double_range(body);
  else if (error != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return negative ? -value : value;
}

// A gradient entry read once per Frame rather than once per LED; an unreadable entry fails
// only when an LED actually uses it.
struct Stop {
  RgbColor rgb;
  bool invalid = false;
  std::string text;
};

Stop read_stop(const Json& value) {
  Stop stop;
  if (!value.is_string()) return stop;
  std::string_view text = devices::without_leading_hashes(devices::strip_space(value.get_ref<const std::string&>()));
  // Six characters, not six bytes: "#ééé" is a short text, not a malformed colour.
  if (devices::utf8_length(text) != 6) return stop;
  int channels[3] = {0, 0, 0};
  for (std::size_t k = 0; k < 3; ++k) {
    int hi = text.size() == 6 ? devices::hex_digit(text[2 * k]) : -1;
    int lo = text.size() == 6 ? devices::hex_digit(text[2 * k + 1]) : -1;
    if (hi < 0 || lo < 0) {
      stop.invalid = true;
      stop.text = std::string(text);
      return stop;
    }
    channels[k] = hi * 16 + lo;
  }
  stop.rgb = {channels[0], channels[1], channels[2]};
  return stop;
}

const RgbColor& use(const Stop& stop) {
  if (stop.invalid) throw std::runtime_error("color inválido: '" + stop.text + "'");
  return stop.rgb;
}

std::vector<Stop> read_gradient(const Json& gradient) {
  std::vector<Stop> stops;
  if (gradient.is_array() && !gradient.empty()) {
    stops.reserve(gradient.size());
    for (const Json& entry : gradient) stops.push_back(read_stop(entry));
  } else {
    for (const char* entry : DEFAULT_GRADIENT) stops.push_back(read_stop(Json(entry)));
  }
  return stops;
}

// Where position t falls in a gradient of n >= 2 colours: between colour idx and the next,
// `local` of the way.
struct Between {
  std::size_t idx;
  double local;
};

Between locate(double t, std::size_t n) {
  double seg = 1.0 / static_cast<double>(n - 1);
  double position = t / seg;
  if (std::isnan(position)) throw num::OutOfRange("posición inválida en el degradado");
  double idx = std::min(static_cast<double>(n - 2), std::max(0.0, std::trunc(position)));
  return {static_cast<std::size_t>(idx), (t - idx * seg) / seg};
}

RgbColor color_at(double t, const std::vector<Stop>& stops) {
  if (stops.size() == 1) return use(stops[0]);
  Between at = locate(t, stops.size());
  const RgbColor& a = use(stops[at.idx]);
  const RgbColor& b = use(stops[at.idx + 1]);
  return {lerp(a.r, b.r, at.local), lerp(a.g, b.g, at.local), lerp(a.b, b.b, at.local)};
}

// nearbyint for the small magnitudes of channel arithmetic (below 2^51), without a library
// call per channel: adding and taking away 1.5 * 2^52 leaves x rounded to an integer by the
// current rounding mode, to nearest with ties to even. A bar Frame rounds six times per LED.
inline double round_channel(double x) {
  constexpr double SHIFT = 6755399441055744.0;
  return (x + SHIFT) - SHIFT;
}

inline std::uint8_t bar_channel(int from, int to, double local, double scale) {
  double colour = round_channel(static_cast<double>(from) + (static_cast<double>(to) - static_cast<double>(from)) * local);
  return static_cast<std::uint8_t>(std::max(0.0, std::min(255.0, round_channel(colour * scale))));
}

// One LED of a bar at position t in [0, 1]: color_at and lerp followed by the dimming, with the
// range checks that such a t cannot fail left out.
void paint_led(std::uint8_t* led, double t, const std::vector<Stop>& stops, double scale) {
  const RgbColor* a;
  const RgbColor* b;
  double local = 0;
  if (stops.size() == 1) {
    a = b = &use(stops[0]);
  } else {
    Between at = locate(t, stops.size());
    a = &use(stops[at.idx]);
    b = &use(stops[at.idx + 1]);
    local = at.local;
  }
  led[0] = bar_channel(a->r, b->r, local, scale);
  led[1] = bar_channel(a->g, b->g, local, scale);
  led[2] = bar_channel(a->b, b->b, local, scale);
}

}  // namespace

std::optional<double> as_real(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::string: return parse_real_text(value.get_ref<const std::string&>());
    default: return std::nullopt;
  }
}

double to_real(const Json& value) {
  auto real = as_real(value);
  if (!real) throw std::runtime_error("número inválido: " + text_form(value));
  return *real;
}

std::int64_t to_integer(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return to_int(value);
}

double clamp_number(const Json& value, double min_val, double max_val, double fallback) {
  auto number = as_real(value);
  if (!number || std::isnan(*number)) return fallback;
  return std::max(min_val, std::min(max_val, *number));
}

std::optional<std::string> normalize_color(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text =
      devices::ascii_lower(devices::without_leading_hashes(devices::strip_space(value.get_ref<const std::string&>())));
  if (text.size() != 6) return std::nullopt;
  for (char c : text)
    if (devices::hex_digit(c) < 0) return std::nullopt;
  return "#" + text;
}

RgbColor hex_to_rgb(const Json& hex_color) { return use(read_stop(hex_color)); }

int lerp(int a, int b, double t) {
  double value = static_cast<double>(a) + (static_cast<double>(b) - static_cast<double>(a)) * t;
  std::int64_t rounded = num::round_int(value);
  if (rounded < INT_MIN || rounded > INT_MAX) throw num::OutOfRange("color fuera de rango");
  return static_cast<int>(rounded);
}

RgbColor color_at(double t, const Json& gradient) { return color_at(t, read_gradient(gradient)); }

std::int64_t compute_lit_count(const Json& current, const Json& target, const Json& led_count) {
  if (is_empty(target) || is_empty(led_count)) return 0;
  double ratio = first_max(0.0, current.is_null() ? 0.0 : to_real(current)) / first_max(1.0, to_real(target));
  std::int64_t lit = num::trunc_int(first_min(1.0, ratio) * to_real(led_count));
  return std::max<std::int64_t>(0, std::min(to_integer(led_count), lit));
}

Frame build_ddp_data(std::int64_t total_len, std::int64_t lit_len, const Json& gradient, const Json& brightness,
                     std::optional<std::int64_t> moving_index) {
  double scale = clamp_number(brightness, 0, 255, 0) / 255;
  std::int64_t n = std::max<std::int64_t>(0, total_len);
  std::int64_t lit = std::max<std::int64_t>(0, std::min(lit_len, n));
  Frame out(static_cast<std::size_t>(n) * 3, 0);
  bool moving = moving_index && *moving_index >= 0 && *moving_index < n;
  if (lit == 0 && !moving) return out;
  std::vector<Stop> stops = read_gradient(gradient);
  double last = static_cast<double>(std::max<std::int64_t>(1, n - 1));
  auto paint = [&](std::int64_t i) {
    double t = n <= 1 ? 0.0 : 1.0 - static_cast<double>(i) / last;
    paint_led(out.data() + 3 * i, t, stops, scale);
  };
  for (std::int64_t i = 0; i < lit; ++i) paint(i);
  if (moving) paint(*moving_index);
  return out;
}

std::array<int, 3> apply_color_order(std::string_view order, int r, int g, int b) {
  std::array<int, 3> same = {r, g, b};
  if (order.empty()) return same;
  if (order.size() != 3) return same;
  std::array<int, 3> out{};
  for (std::size_t k = 0; k < 3; ++k) {
    switch (order[k]) {
      case 'R': case 'r': out[k] = r; break;
      case 'G': case 'g': out[k] = g; break;
      case 'B': case 'b': out[k] = b; break;
      default: return same;
    }
  }
  return out;
}

void apply_color_order(std::string_view order, Frame& frame) {
  // The order is a pure choice of channels, so mapping the indices once maps every LED.
  std::array<int, 3> source = apply_color_order(order, 0, 1, 2);
  if (source == std::array<int, 3>{0, 1, 2}) return;
  for (std::size_t i = 0; i + 2 < frame.size(); i += 3) {
    const std::uint8_t rgb[3] = {frame[i], frame[i + 1], frame[i + 2]};
    for (std::size_t k = 0; k < 3; ++k) frame[i + k] = rgb[source[k]];
  }
}

Frame merge_ddp_buffers(std::int64_t full_len, std::span<const FramePart> parts) {
  std::int64_t m = std::max<std::int64_t>(0, full_len);
  Frame out(static_cast<std::size_t>(m) * 3, 0);
  for (const FramePart& part : parts) {
    std::int64_t start = std::max<std::int64_t>(0, part.start);
    if (part.data.empty() || start >= m) continue;
    std::size_t room = static_cast<std::size_t>(m - start) * 3;
    std::size_t count = std::min(part.data.size(), room);
    std::memcpy(out.data() + start * 3, part.data.data(), count);
  }
  return out;
}

std::int64_t map_index(std::int64_t index, std::int64_t source_len, std::int64_t target_len) {
  if (target_len <= 0 || source_len <= 1) return 0;
  double t = static_cast<double>(index) / static_cast<double>(std::max<std::int64_t>(1, source_len - 1));
  t = std::max(0.0, std::min(1.0, t));
  return num::round_int(t * static_cast<double>(std::max<std::int64_t>(0, target_len - 1)));
}

double compute_drop_delay(std::int64_t total_len) {
  double per_led = num::round_half_even(600.0 / static_cast<double>(std::max<std::int64_t>(1, total_len)));
  return std::max(8.0, std::min(30.0, per_led)) / 1000;
}

}  // namespace velarix::games
