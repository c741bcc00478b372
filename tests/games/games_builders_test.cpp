// The progress-bar and status-pulse builders, as tables of exact bytes and values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "games/frame_builders.hpp"
#include "games/status_pulse.hpp"

using namespace velarix;
using namespace velarix::games;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Default-constructed, so it holds JSON null. The cases that pass it pin what the functions do
// with null, not with an empty string or an empty array.
const Json ABSENT;  // what a missing key reads as

// Flattens colours into the byte layout the builders return: three bytes per LED in r, g, b order.
// The cast keeps only the low eight bits, so expected channels must already lie within 0 to 255.
Bytes leds(std::initializer_list<RgbColor> colours) {
  Bytes out;
  for (const RgbColor& c : colours) {
    out.push_back(static_cast<std::uint8_t>(c.r));
    out.push_back(static_cast<std::uint8_t>(c.g));
    out.push_back(static_cast<std::uint8_t>(c.b));
  }
  return out;
}

constexpr RgbColor DARK{0, 0, 0};
constexpr RgbColor RED{239, 68, 68};
constexpr RgbColor GREEN{34, 197, 94};
// GREEN at half level with ties going to the even number: 34 gives 17, 197 gives 98.5 and so 98,
// 94 gives 47.
constexpr RgbColor HALF_GREEN{17, 98, 47};

// Numbers, booleans and decimal text are read and then limited to min and max; whatever does not
// read as a number gives the fallback, which is returned as it is. NaN counts as no number, but
// infinity and overflowing text are clamped: "1e999" ends at 255 while "nan" gives 7.
TEST(GamesNumbers, ClampNumberReadsLooseValues) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json value;
    double min, max, fallback, want;
  } cases[] = {
      {"300", 0, 255, 0, 255},
      {"abc", 0, 255, 7, 7},
      {std::nan(""), 0, 255, 7, 7},
      {ABSENT, 0, 255, 7, 7},
      {Json::array(), 0, 255, 7, 7},
      {true, 0, 255, 7, 1},
      {false, 0, 255, 7, 0},
      {" 12.5\t", 0, 255, 7, 12.5},
      {"+.5", 0, 255, 7, 0.5},
      {"5.", 0, 255, 7, 5},
      {"1e3", 0, 2000, 7, 1000},
      {"-INFINITY", 0, 255, 7, 0},
      {"inf", 0, 255, 7, 255},
      {inf, 5, 2000, 300, 2000},
      {"nAn", 0, 255, 7, 7},
      {"-nan", 0, 255, 7, 7},
      // decimal notation only
      {"0x10", 0, 255, 7, 7},
      {"1_000", 0, 2000, 7, 7},
      {".", 0, 255, 7, 7},
      {"e5", 0, 255, 7, 7},
      {"1e", 0, 255, 7, 7},
      {"", 0, 255, 7, 7},
      {"1e999", 0, 255, 7, 255},
      {"-1e999", 0, 255, 7, 0},
      {"0.000001e-400", 5, 255, 7, 5},
      {"12345e-999999999999999999999", 5, 255, 7, 5},
      {"0.00012e310", 0, 255, 7, 255},
      {"+2.5e1", 0, 255, 7, 25},
      {-40, 0, 255, 7, 0},
  };
  // The comparison is exact, and NaN equals nothing, so a NaN that slipped through the clamping
  // would fail here whatever the expected value.
  for (const Case& c : cases) EXPECT_EQ(clamp_number(c.value, c.min, c.max, c.fallback), c.want) << c.value.dump();
}

// Outer whitespace and repeated leading # signs are dropped and the digits lowered, but exactly
// six hex digits must remain. A space after the # is not trimmed, so "# 22c55e" is refused, and a
// number is not taken for a colour even when written in hex.
TEST(GamesNumbers, ColourTexts) {
  EXPECT_EQ(normalize_color(" ##22C55E "), "#22c55e");
  EXPECT_EQ(normalize_color("abcdef"), "#abcdef");
  for (const Json& bad : {Json("#abc"), Json("#12345g"), Json(0x22c55e), Json("# 22c55e"), ABSENT})
    EXPECT_EQ(normalize_color(bad), std::nullopt) << bad.dump();

  // Here the outcome depends on the kind of bad input: text of the wrong length and values that
  // are not text become black, whereas six characters that are not hex digits throw.
  EXPECT_EQ(hex_to_rgb("#ef4444"), RED);
  EXPECT_EQ(hex_to_rgb(" ##EF4444\n"), RED);
  EXPECT_EQ(hex_to_rgb("#abc"), DARK);
  EXPECT_EQ(hex_to_rgb(5), DARK);
  EXPECT_EQ(hex_to_rgb(ABSENT), DARK);
  // Three characters of two bytes each are a short text, not a malformed colour.
  EXPECT_EQ(hex_to_rgb("#\xC3\xA9\xC3\xA9\xC3\xA9"), DARK);
  EXPECT_THROW(hex_to_rgb("#zzzzzz"), std::runtime_error);
  // Three two-byte characters and three digits are six characters in nine bytes, so the text
  // passes the length check and fails on its digits. The literal is split in two because a hex
  // escape takes every hex digit that follows it and would swallow the 123.
  EXPECT_THROW(hex_to_rgb("\xC3\xA9\xC3\xA9\xC3\xA9" "123"), std::runtime_error);
}

TEST(GamesNumbers, LerpRoundsHalfToEven) {
  struct Case {
    int a, b;
    double t;
    int want;
  } cases[] = {
      {11, 68, 0.5, 40},  // 39.5
      {0, 5, 0.5, 2},     // 2.5
      {0, 3, 0.5, 2},     // 1.5
      {0, 7, 0.5, 4},     // 3.5
      {10, 0, 0.25, 8},   // 7.5
      {34, 239, 0.5, 136},
      {0, 255, 0, 0},
      {0, 255, 1, 255},
  };
  for (const Case& c : cases) EXPECT_EQ(lerp(c.a, c.b, c.t), c.want) << c.a << " " << c.b << " " << c.t;
  // NaN has no integer value, so it must be refused before a conversion to int. Only
  // std::exception is asked for, so the exact type is left open.
  EXPECT_THROW(lerp(0, 255, std::nan("")), std::exception);
}

// The entries are spread evenly over 0 to 1, so three of them make two stretches of 0.5 each. At
// 0.25 the position is halfway through the first, between 0 and 100 in red (hex 64), which gives
// 50.
TEST(GamesNumbers, ColorAtWalksTheGradient) {
  Json three = {"#000000", "#640000", "#ff0000"};
  EXPECT_EQ(color_at(0, three), (RgbColor{0, 0, 0}));
  EXPECT_EQ(color_at(0.5, three), (RgbColor{100, 0, 0}));
  EXPECT_EQ(color_at(0.25, three), (RgbColor{50, 0, 0}));
  EXPECT_EQ(color_at(1, three), (RgbColor{255, 0, 0}));
  EXPECT_EQ(color_at(0.75, three), (RgbColor{178, 0, 0}));  // 177.5 to the even 178

  Json one = {"#102030"};
  // With a single entry there is no neighbour to blend with, so the position must not matter.
  for (double t : {0.0, 0.3, 1.0}) EXPECT_EQ(color_at(t, one), (RgbColor{16, 32, 48}));
  // An empty list, a bare text and null all select the built-in gradient, which runs from green at
  // 0 to red at 1.
  for (const Json& fallback : {Json::array(), Json("#ffffff"), ABSENT}) {
    EXPECT_EQ(color_at(0, fallback), GREEN) << fallback.dump();
    EXPECT_EQ(color_at(1, fallback), RED) << fallback.dump();
  }
}

// The count is current / target * led_count as a whole number, held between 0 and the strip
// length: 7 of 10 on 30 LEDs gives 21. A zero, null or empty target lights nothing, and this is
// decided before small targets are raised to 1, otherwise a target of 0 would fill the bar.
TEST(GamesNumbers, LitCount) {
  struct Case {
    Json current, target, led_count;
    std::int64_t want;
  } cases[] = {
      {7, 10, 30, 21},
      {15, 10, 30, 30},
      {3, 0.5, 30, 30},  // a target below 1 counts as 1
      {1, 3, 10, 3},
      {7, 0, 30, 0},
      {7, ABSENT, 30, 0},
      {7, "", 30, 0},
      {7, 10, ABSENT, 0},
      {7, 10, 0, 0},
      {ABSENT, 10, 30, 0},
      {-5, 10, 30, 0},
      {"7", " 10 ", "30", 21},
      {7, 10, 30.9, 21},
      {7, 10, -30, 0},
      {"nan", 10, 30, 0},
      {true, 1, 30, 30},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compute_lit_count(c.current, c.target, c.led_count), c.want)
        << c.current.dump() << " " << c.target.dump() << " " << c.led_count.dump();
  // Text that is no number and a non-empty list throw instead of counting as 0. The LED count is
  // stricter as text than as a number: 30.9 is accepted above, but "30.5" is refused.
  EXPECT_THROW(compute_lit_count("many", 10, 30), std::runtime_error);
  EXPECT_THROW(compute_lit_count(7, Json::array({1}), 30), std::runtime_error);
  EXPECT_THROW(compute_lit_count(7, 10, "30.5"), std::runtime_error);
}

// LED 0 takes the gradient's position 1 and the last LED position 0, so a bar starts red and ends
// green. Colours follow the strip length, not the lit count: on five LEDs, LED 1 sits at 0.75,
// halfway between AMBER and RED, which gives 242, 113, 40.
TEST(GamesBar, BuildDdpData) {
  const RgbColor RED2{242, 113, 40}, AMBER{245, 158, 11};
  struct Case {
    const char* name;
    std::int64_t total, lit;
    Json gradient, brightness;
    // Index of one extra LED drawn beyond the lit run. Empty means none, and an index inside the
    // run or off the strip changes nothing.
    std::optional<std::int64_t> moving;
    Bytes want;
  } cases[] = {
      {"three of five", 5, 3, ABSENT, 255, {}, leds({RED, RED2, AMBER, DARK, DARK})},
      {"dimmed", 5, 3, ABSENT, 128, {}, leds({{120, 34, 34}, {121, 57, 20}, {123, 79, 6}, DARK, DARK})},
      {"moving led", 5, 2, ABSENT, 255, 4, leds({RED, RED2, DARK, DARK, GREEN})},
      {"moving inside the run", 5, 2, ABSENT, 255, 1, leds({RED, RED2, DARK, DARK, DARK})},
      {"moving beyond", 5, 2, ABSENT, 255, 5, leds({RED, RED2, DARK, DARK, DARK})},
      {"moving negative", 5, 2, ABSENT, 255, -1, leds({RED, RED2, DARK, DARK, DARK})},
      {"single led", 1, 1, ABSENT, 255, {}, leds({GREEN})},
      {"lit above length", 2, 9, ABSENT, 255, {}, leds({RED, GREEN})},
      {"one colour", 3, 3, Json{"#010203"}, 255, {}, leds({{1, 2, 3}, {1, 2, 3}, {1, 2, 3}})},
      {"brightness text", 1, 1, ABSENT, "255", {}, leds({GREEN})},
      {"brightness no number", 3, 3, ABSENT, "bright", {}, leds({DARK, DARK, DARK})},
      {"brightness above 255", 1, 1, ABSENT, 1000, {}, leds({GREEN})},
      {"nothing", 0, 3, ABSENT, 255, {}, {}},
      {"negative length", -4, 3, ABSENT, 255, {}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(build_ddp_data(c.total, c.lit, c.gradient, c.brightness, c.moving), c.want) << c.name;

  // A malformed entry fails the Frame only when an LED uses it.
  Json bad_first = {"#zzzzzz", "#00ff00", "#0000ff"};
  // LEDs 0 to 2 sit at positions 1, 0.75 and 0.5, which need only the second and third entries.
  // LED 3 sits at 0.25 and blends with the malformed first one, so lighting it, or moving through
  // it, throws.
  EXPECT_EQ(build_ddp_data(5, 3, bad_first, 255), leds({{0, 0, 255}, {0, 128, 128}, {0, 255, 0}, DARK, DARK}));
  EXPECT_THROW(build_ddp_data(5, 4, bad_first, 255), std::runtime_error);
  EXPECT_THROW(build_ddp_data(5, 0, bad_first, 255, 3), std::runtime_error);
}

TEST(GamesBar, EveryLedTakesTheColourOfItsPosition) {
  // The Frame's own per-LED arithmetic against color_at and nearbyint, over lengths, gradients
  // and brightness values whose products land on halves.
  const Json gradients[] = {nullptr, Json{"#000000", "#ffffff"},
                            Json{"#010203", "#fefdfc", "#808080", "#7f7f7f", "#00ff01"}};
  // The text "127.5" gives a scale of exactly 0.5, so odd channels land on halves: 255 becomes
  // 127.5 and rounds to 128. The other values exercise ordinary fractions and both ends of the
  // range.
  const Json brightness[] = {1, 51, 77, 128, 200, 255, "127.5"};
  for (const Json& gradient : gradients)
    for (const Json& bri : brightness)
      for (std::int64_t n : {2, 3, 7, 10, 48, 255, 300}) {
        Bytes frame = build_ddp_data(n, n, gradient, bri);
        double scale = clamp_number(bri, 0, 255, 0) / 255;
        for (std::int64_t i = 0; i < n; ++i) {
          // The divisor is n - 1, so that the last LED reaches position 0 exactly. This is why the
          // lengths start at 2.
          RgbColor c = color_at(1.0 - static_cast<double>(i) / static_cast<double>(n - 1), gradient);
          Bytes want;
          // nearbyint follows the current rounding mode, which by default sends ties to the even
          // number.
          for (int channel : {c.r, c.g, c.b}) want.push_back(static_cast<std::uint8_t>(std::nearbyint(channel * scale)));
          ASSERT_EQ(Bytes(frame.begin() + 3 * i, frame.begin() + 3 * i + 3), want)
              << gradient.dump() << " " << bri.dump() << " n=" << n << " i=" << i;
        }
      }
}

// Each letter names the source channel for that output place, in either case, so "brg" turns 1, 2,
// 3 into 3, 1, 2. A letter may repeat. Text of another length or with an unknown letter leaves the
// order alone.
TEST(GamesBar, ColorOrder) {
  using Out = std::array<int, 3>;
  struct Case {
    const char* order;
    Out want;
  } cases[] = {
      {"grb", {2, 1, 3}}, {"GRB", {2, 1, 3}}, {"BGR", {3, 2, 1}}, {"brg", {3, 1, 2}}, {"RRB", {1, 1, 3}},
      {"RGB", {1, 2, 3}}, {"", {1, 2, 3}},    {"RGBW", {1, 2, 3}}, {"RGX", {1, 2, 3}}, {"GB", {1, 2, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(apply_color_order(c.order, 1, 2, 3), c.want) << c.order;

  // The second overload rewrites a whole frame in place. Two different pixels show that each is
  // permuted on its own and that the work does not stop after the first.
  for (const Case& c : cases) {
    Bytes frame = leds({{1, 2, 3}, {10, 20, 30}});
    apply_color_order(c.order, frame);
    auto [r, g, b] = c.want;
    EXPECT_EQ(frame, leds({{r, g, b}, {r * 10, g * 10, b * 10}})) << c.order;
  }
}

// Offsets and the total length count LEDs, not bytes. Parts are laid down in the order given, so a
// later part overwrites an earlier one where they overlap, and LEDs that no part covers stay
// black.
TEST(GamesBar, MergeDdpBuffers) {
  Bytes a = leds({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}});
  Bytes b = leds({{7, 7, 7}, {8, 8, 8}, {9, 9, 9}});
  auto merge = [](std::int64_t len, std::vector<FramePart> parts) { return merge_ddp_buffers(len, parts); };

  EXPECT_EQ(merge(6, {{0, a}, {2, b}}), leds({{1, 1, 1}, {2, 2, 2}, {7, 7, 7}, {8, 8, 8}, {9, 9, 9}, DARK}));
  EXPECT_EQ(merge(6, {{2, b}, {0, a}}), leds({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {8, 8, 8}, {9, 9, 9}, DARK}));
  EXPECT_EQ(merge(6, {{6, a}, {100, b}}), Bytes(18, 0));
  // A negative offset is raised to 0 and does not cut the front off: the part at -3 still shows
  // its first LEDs. The third LED of the other part falls past the end and is dropped.
  EXPECT_EQ(merge(4, {{-3, a}, {2, b}}), leds({{1, 1, 1}, {2, 2, 2}, {7, 7, 7}, {8, 8, 8}}));
  EXPECT_EQ(merge(2, {{1, {}}}), Bytes(6, 0));
  EXPECT_EQ(merge(0, {{0, a}}), Bytes());
  EXPECT_EQ(merge(-1, {{0, a}}), Bytes());
}

TEST(GamesBar, MapIndexAndDropDelay) {
  std::vector<std::int64_t> mapped;
  // Scales an index from ten places to five with whole-number division: 7 * 5 / 10 gives 3.
  // Results outside the target are held at its ends, as the calls below with -3 and 30 show.
  for (std::int64_t i = 0; i < 10; ++i) mapped.push_back(map_index(i, 10, 5));
  EXPECT_EQ(mapped, (std::vector<std::int64_t>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4}));
  EXPECT_EQ(map_index(7, 1, 5), 0);
  EXPECT_EQ(map_index(7, 10, 0), 0);
  EXPECT_EQ(map_index(-3, 10, 5), 0);
  EXPECT_EQ(map_index(30, 10, 5), 4);

  // The expected values fit 0.6 seconds shared among the LEDs, rounded to the millisecond and held
  // between 0.008 and 0.030: 40 LEDs get 0.015, while 20 or fewer reach the upper limit.
  struct Case {
    std::int64_t leds;
    double want;
  } delays[] = {{0, 0.030},  {1, 0.030},  {20, 0.030}, {21, 0.029}, {24, 0.025}, {40, 0.015},
                {48, 0.012}, {67, 0.009}, {75, 0.008}, {80, 0.008}, {300, 0.008}};
  for (const Case& c : delays) EXPECT_DOUBLE_EQ(compute_drop_delay(c.leds), c.want) << c.leds;
}

// The first half of the phase fills the strip and the second half fades it as a whole. At 0.25 the
// fill is 2.5 of 5 LEDs: two full and the front one at half. At 0.2 it is exactly 2, so the front
// LED's share is 0 and only one shows.
TEST(GamesPulse, StatusPulseFrames) {
  Json green = {{"statusColor", "#22c55e"}, {"statusBrightness", 255}};
  auto with = [&](const char* direction) {
    Json c = green;
    c["statusDirection"] = direction;
    return c;
  };
  Bytes full5 = leds({GREEN, GREEN, GREEN, GREEN, GREEN});
  struct Case {
    const char* name;
    std::int64_t leds;
    Json config;
    double phase;
    Bytes want;
  } cases[] = {
      {"left 0.2: the front LED is dark", 5, with("left"), 0.2, leds({GREEN, DARK, DARK, DARK, DARK})},
      {"left 0.25", 5, with("left"), 0.25, leds({GREEN, GREEN, HALF_GREEN, DARK, DARK})},
      {"no direction is left", 5, green, 0.25, leds({GREEN, GREEN, HALF_GREEN, DARK, DARK})},
      {"unknown direction is left", 5, with("up"), 0.25, leds({GREEN, GREEN, HALF_GREEN, DARK, DARK})},
      {"right 0.2", 5, with("right"), 0.2, leds({DARK, DARK, DARK, DARK, GREEN})},
      {"right 0.25", 5, with("right"), 0.25, leds({DARK, DARK, HALF_GREEN, GREEN, GREEN})},
      {"center 0.25", 5, with("center"), 0.25, leds({HALF_GREEN, GREEN, GREEN, GREEN, HALF_GREEN})},
      {"center, even, 0.25", 4, with("center"), 0.25, leds({DARK, GREEN, GREEN, DARK})},
      {"center, even, 0.3", 4, with("center"), 0.3, leds({GREEN, GREEN, GREEN, GREEN})},
      {"phase 0", 5, green, 0, Bytes(15, 0)},
      {"phase 0.5", 5, green, 0.5, full5},
      {"phase 0.75", 5, green, 0.75, leds({HALF_GREEN, HALF_GREEN, HALF_GREEN, HALF_GREEN, HALF_GREEN})},
      {"phase 1", 5, green, 1, Bytes(15, 0)},
      {"no brightness", 5, Json{{"statusColor", "#22c55e"}}, 0.5, Bytes(15, 0)},
      {"default colour", 2, Json{{"statusBrightness", 255}}, 0.5, leds({GREEN, GREEN})},
      {"bad colour falls back", 1, Json{{"statusColor", "#12"}, {"statusBrightness", "255"}}, 0.5, leds({GREEN})},
  };
  // The last two arguments feed the colour blend; zeros keep these cases on the plain status
  // colour.
  for (const Case& c : cases) EXPECT_EQ(build_status_pulse_data(c.leds, c.config, c.phase, 0, 0), c.want) << c.name;

  // The blend toward statusPulseColorTo needs the option on: 136.5 and 132.5 go to the even.
  Json blended = green;
  // With the option absent the same blend arguments have no effect. Once it is on, and with no
  // statusPulseColorTo given, the blend runs toward RED and arrives there at 1.
  EXPECT_EQ(build_status_pulse_data(1, blended, 0.5, 0.5, 0.5), leds({GREEN}));
  blended["statusPulseGradientEnabled"] = true;
  EXPECT_EQ(build_status_pulse_data(1, blended, 0.5, 0.5, 0.5), leds({{136, 132, 81}}));
  EXPECT_EQ(build_status_pulse_data(1, blended, 0.5, 1, 1), leds({RED}));
  EXPECT_EQ(blend_color(GREEN, RED, 0.5), (RgbColor{136, 132, 81}));
}

// The result is the fractional part of the bar's length in LEDs: 3 of 20 on 10 LEDs is 1.5, so
// 0.5. The LED count is cut to a whole number first, since 10.7 would otherwise give 5.885. A bar
// that ends exactly on an LED gives 0.
TEST(GamesPulse, PulseProgress) {
  struct Case {
    Json target, current, led_count;
    double want;
  } cases[] = {
      {10, 5.5, 10, 0.5},  {10, 10, 10, 0},    {20, 3, 10, 0.5},  {10, 5.5, 10.7, 0.5},
      {0, 5, 10, 0},       {10, 5, ABSENT, 0}, {10, ABSENT, 10, 0}, {10, -3, 10, 0},
      {"10", "5.25", "10", 0.25},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(compute_pulse_progress(c.target, c.current, c.led_count), c.want)
        << c.target.dump() << " " << c.current.dump() << " " << c.led_count.dump();
  EXPECT_THROW(compute_pulse_progress(10, "five", 10), std::runtime_error);
}

}  // namespace
