#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "effects/catalogue.hpp"
#include "effects/kit.hpp"

using namespace velarix::effects;
using velarix::RgbColor;

namespace {

using Leds = std::vector<RgbColor>;

constexpr RgbColor C = DEFAULT_EFFECT_COLOR;  // (34, 197, 94)
constexpr int B = DEFAULT_EFFECT_BRIGHTNESS;  // 128
constexpr RgbColor DARK{0, 0, 0};
// The colours that recur at B = 128: the default colour scaled, and full red/white scaled.
constexpr RgbColor CS{17, 98, 47};
constexpr RgbColor RED{128, 0, 0};
constexpr RgbColor WHITE{128, 128, 128};

Leds leds_of(const Frame& f) {
  Leds out;
  for (int i = 0; i < f.leds(); ++i) out.push_back(f.at(i));
  return out;
}

Frame render(int id, int L, double t, RandomSource& rng, int b = B, RgbColor c = C) {
  const EffectInfo* info = effect_info(id);
  if (!info || !info->render) throw std::logic_error("no renderer for id " + std::to_string(id));
  return info->render(L, c, b, t, rng);
}

Leds draw(int id, int L, double t, int b = B, RgbColor c = C) {
  Random rng;
  return leds_of(render(id, L, t, rng, b, c));
}

Leds repeat(int n, RgbColor c) { return Leds(static_cast<std::size_t>(n), c); }

// Records every call as text and answers from a script: rand() and uniform() return the next
// scripted value as it is, randint() the next one as an integer. An empty script answers
// 0.5, the mean of uniform's range and randint's lower bound.
class RecordingSource final : public RandomSource {
 public:
  explicit RecordingSource(std::deque<double> script = {}) : script_(std::move(script)) {}
  std::vector<std::string> log;

  void seed(std::int64_t k) override { log.push_back("seed " + std::to_string(k)); }
  void seed_from_entropy() override { log.push_back("entropy"); }
  double rand() override {
    log.push_back("rand");
    return next(0.5);
  }
  std::int64_t randint(std::int64_t a, std::int64_t b) override {
    log.push_back("randint " + std::to_string(a) + " " + std::to_string(b));
    return static_cast<std::int64_t>(next(static_cast<double>(a)));
  }
  double uniform(double a, double b) override {
    std::ostringstream line;
    line << "uniform " << a << " " << b;
    log.push_back(line.str());
    return next((a + b) / 2);
  }

 private:
  double next(double fallback) {
    if (script_.empty()) return fallback;
    double v = script_.front();
    script_.pop_front();
    return v;
  }
  std::deque<double> script_;
};

std::vector<std::string> times(int n, const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (int k = 0; k < n; ++k) out.insert(out.end(), lines.begin(), lines.end());
  return out;
}

template <class T>
std::vector<T> concat(std::initializer_list<std::vector<T>> parts) {
  std::vector<T> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// No length, time, brightness or colour within range makes a renderer of this group fail, and
// brightness 0 is black whatever else is lit.
TEST(Effects096To124, EveryRendererDrawsAnyLengthAndTimeAndIsBlackAtZeroBrightness) {
  const double times_[] = {0.0, 0.05, 0.37, 0.999, 1.3, 7.77, 12.345, 86400.25, -0.4, -3.2};
  const RgbColor colours[] = {C, {255, 255, 255}, {0, 0, 0}};
  Random rng;
  for (int id = 96; id <= 124; ++id) {
    ASSERT_NE(effect_info(id)->render, nullptr) << id;
    for (int L = 1; L <= 64; ++L) {
      for (double t : times_) {
        for (RgbColor c : colours) {
          for (int b : {0, 1, 128, 249, 255}) {
            const auto where = testing::Message() << "id " << id << " L " << L << " t " << t << " B " << b;
            Frame f(0);
            ASSERT_NO_THROW(f = render(id, L, t, rng, b, c)) << where;
            ASSERT_EQ(f.bytes().size(), static_cast<std::size_t>(3 * L)) << where;
            if (b == 0) {
              ASSERT_EQ(leds_of(f), repeat(L, DARK)) << where;
            }
          }
        }
      }
    }
    for (int L : {300, 1000}) EXPECT_NO_THROW(render(id, L, 12.345, rng, 255, {255, 255, 255})) << id;
  }
}

// Whole frames of the renderers that draw without randomness, at one chosen instant and at the
// registry's colour and brightness. Each value comes from the formula evaluated in the written
// order, so a reordered product or a 2π in place of 6.28 shows up here.
TEST(Effects096To124, DeterministicFramesAtAChosenInstant) {
  struct Case {
    int id;
    int L;
    double t;
    int b;
    Leds want;
  } cases[] = {
      {97, 6, 1.3, B, {{0, 103, 128}, {0, 113, 128}, {0, 122, 128}, {0, 128, 123}, {0, 128, 114}, {0, 128, 105}}},
      {98, 6, 1.3, B, {CS, CS, CS, CS, DARK, DARK}},
      {99, 6, 1.3, B, {{53, 66, 0}, {73, 92, 0}, {94, 117, 0}, {90, 112, 0}, {94, 117, 0}, {73, 92, 0}}},
      {100, 6, 1.3, B, repeat(6, {11, 68, 32})},
      {101, 6, 1.3, B, {{0, 4, 7}, {2, 26, 44}, {1, 19, 31}, {2, 26, 44}, {5, 60, 100}, {3, 36, 61}}},
      {104, 6, 1.3, B, repeat(6, {0, 0, 16})},
      {105, 6, 1.3, B, {{26, 36, 127}, {101, 91, 0}, {26, 36, 127}, {100, 92, 0}, {27, 35, 127}, {100, 92, 0}}},
      {107, 6, 1.3, B, {{128, 0, 19}, {50, 128, 0}, {58, 128, 0}, {128, 0, 20}, {47, 128, 0}, {61, 128, 0}}},
      {108, 6, 1.3, B, {{3, 20, 9}, {5, 29, 13}, CS, {3, 20, 9}, {5, 29, 13}, CS}},
      {109, 6, 1.3, B, {{26, 36, 127}, {37, 127, 29}, {127, 28, 34}, {27, 35, 127}, {36, 127, 30}, {127, 29, 33}}},
      {110, 6, 1.3, B, {{5, 26, 0}, {0, 37, 30}, {0, 25, 127}, {21, 0, 26}, {37, 0, 7}, {127, 102, 0}}},
      // Three dots on overlapping tails: each LED keeps the brighter byte of each channel.
      {111, 6, 1.3, B, {{76, 128, 51}, {102, 0, 76}, {128, 0, 102}, {0, 0, 128}, DARK, DARK}},
      {112, 6, 1.3, B, {{60, 20, 80}, {55, 18, 73}, {52, 17, 70}, {61, 20, 81}, {54, 18, 73}, {52, 17, 70}}},
      {113, 6, 1.3, B, {{11, 11, 0}, {2, 57, 0}, {0, 122, 117}, {0, 0, 12}, {55, 0, 57}, {122, 0, 4}}},
      {114, 6, 1.3, B, {WHITE, RED, WHITE, RED, WHITE, RED}},
      {115, 6, 1.3, B, {{12, 35, 115}, {5, 31, 122}, {57, 60, 70}, {115, 92, 12}, {122, 96, 5}, {70, 67, 57}}},
      {117, 6, 1.3, B, {{26, 0, 0}, {12, 89, 0}, {33, 0, 127}, {41, 0, 101}, {0, 20, 38}, DARK}},
      {118, 6, 1.3, B, {{25, 64, 128}, {57, 25, 128}, {25, 25, 128}, {25, 28, 128}, {34, 25, 128}, {25, 85, 128}}},
      {119, 6, 1.3, B, {{0, 128, 54}, {0, 37, 128}, {0, 128, 66}, {0, 128, 126}, {9, 0, 128}, {0, 128, 35}}},
      {120, 6, 1.3, B, {{128, 12, 54}, {128, 70, 12}, {128, 97, 12}, {128, 25, 12}, {128, 12, 99}, {127, 12, 128}}},
      {121, 6, 1.3, B, {{20, 25, 0}, {0, 46, 71}, {0, 34, 75}, {0, 53, 68}, {21, 22, 0}, {21, 21, 0}}},
      {122, 6, 1.3, B, {{19, 128, 22}, {67, 19, 128}, {108, 19, 128}, {19, 128, 29}, {69, 19, 128}, {98, 19, 128}}},
      {124, 6, 1.3, B, {{1, 26, 41}, {2, 32, 50}, {1, 20, 31}, {3, 45, 71}, {0, 12, 19}, {2, 39, 62}}},
      // Lake2 with crests: LED 0's wave sum passes 1 and is clamped, LEDs 2 and 6 lie between
      // 0.85 and 1. The crest rescales the dimmed base by S again, so at B = 128 a crest is
      // darker in green and blue than a plain LED would be; at B = 255 LED 0's blue is capped.
      {124, 8, 0.8, B, {{52, 85, 80}, {1, 26, 41}, {16, 45, 56}, {0, 12, 19}, {3, 55, 87}, {1, 16, 25}, {44, 76, 75}, {2, 30, 48}}},
      {124, 8, 0.8, 255, {{110, 240, 255}, {3, 52, 83}, {36, 153, 210}, {1, 24, 38}, {7, 110, 173}, {2, 32, 51}, {94, 221, 255}, {4, 61, 96}}},
  };
  for (const auto& c : cases) EXPECT_EQ(draw(c.id, c.L, c.t, c.b), c.want) << "id " << c.id << " L " << c.L << " t " << c.t;
}

// The start states, the short segments and the timing boundaries that decide what is lit.
TEST(Effects096To124, EdgeStatesOfTheDeterministicRenderers) {
  struct Case {
    const char* what;
    int id;
    int L;
    double t;
    Leds want;
  } cases[] = {
      {"percent at t=0 lights half", 98, 10, 0.0, {CS, CS, CS, CS, CS, DARK, DARK, DARK, DARK, DARK}},
      {"percent with one LED is dark below p=1", 98, 1, 0.0, {DARK}},
      {"percent with one LED is lit at p=1", 98, 1, PI / 4, {CS}},
      {"ripple at t=0: radius 0, red, within 5 of the middle",
       99,
       10,
       0.0,
       {DARK, {25, 0, 0}, {51, 0, 0}, {76, 0, 0}, {102, 0, 0}, RED, {102, 0, 0}, {76, 0, 0}, {51, 0, 0}, {25, 0, 0}}},
      {"heartbeat at the beat's start is black", 100, 2, 0.0, repeat(2, DARK)},
      {"heartbeat at the first peak", 100, 2, 0.075, repeat(2, CS)},
      {"heartbeat at the end of the first beat glows", 100, 2, 0.15, repeat(2, {1, 9, 4})},
      {"heartbeat at the start of the second beat glows", 100, 2, 0.2, repeat(2, {1, 9, 4})},
      {"heartbeat at the second peak", 100, 2, 0.275, repeat(2, {13, 79, 37})},
      {"heartbeat after the second beat glows", 100, 2, 0.35, repeat(2, {1, 9, 4})},
      {"heartbeat repeats every second", 100, 2, 3.075, repeat(2, CS)},
      {"heartbeat before its start time", 100, 2, -0.925, repeat(2, CS)},
      {"sunrise starts black", 104, 2, 0.0, repeat(2, DARK)},
      {"sunrise, deep blue", 104, 2, 1.0, repeat(2, {0, 0, 12})},
      {"sunrise, dawn", 104, 2, 3.0, repeat(2, {63, 25, 12})},
      {"sunrise, gold", 104, 2, 5.0, repeat(2, {128, 89, 0})},
      {"sunrise, whitening", 104, 2, 7.0, repeat(2, {128, 128, 63})},
      {"sunrise, full day from 8 s", 104, 2, 8.0, repeat(2, WHITE)},
      {"sunrise, full day until the restart", 104, 2, 9.99, repeat(2, WHITE)},
      {"sunrise restarts every 10 s", 104, 2, 18.0, repeat(2, WHITE)},
      {"sunrise before its start time", 104, 2, -1.0, repeat(2, WHITE)},
      {"chunchun with one LED: three dots on it", 111, 1, 0.7, {WHITE}},
      {"chunchun at t=0: every dot on LED 0", 111, 3, 0.0, {WHITE, DARK, DARK}},
      {"candy cane, single stripes", 114, 10, 0.0, {RED, WHITE, RED, WHITE, RED, WHITE, RED, WHITE, RED, WHITE}},
      {"candy cane steps toward LED 0", 114, 3, 0.1, {WHITE, RED, WHITE}},
      {"candy cane, stripes of two", 114, 8, 0.0, {RED, WHITE, RED, WHITE, RED, WHITE, RED, WHITE}},
  };
  for (const auto& c : cases) EXPECT_EQ(draw(c.id, c.L, c.t), c.want) << c.what;

  // Twenty LEDs make stripes of two; a negative time steps them with the floor modulo.
  Leds two_red_two_white, shifted_back;
  for (int i = 0; i < 20; ++i) {
    two_red_two_white.push_back(i % 4 < 2 ? RED : WHITE);
    shifted_back.push_back((i + 3) % 4 < 2 ? RED : WHITE);
  }
  EXPECT_EQ(draw(114, 20, 0.0), two_red_two_white);
  EXPECT_EQ(draw(114, 20, -0.1), shifted_back);
}

// Each renderer that draws random numbers: where it seeds, with what, and the number and order
// of its draws, and whether the generator goes back to entropy after the frame.
TEST(Effects096To124, SeedsAndDrawsInOrder) {
  struct Case {
    const char* what;
    int id;
    int L;
    double t;
    std::vector<std::string> want;
  } cases[] = {
      {"drip, two drips, none started", 96, 10, 0.0, {"seed 0", "rand", "rand", "entropy"}},
      {"drip, a drip per 25 LEDs", 96, 75, 0.25, {"seed 1", "rand", "rand", "rand", "entropy"}},
      {"drip before its start time", 96, 10, -0.5, {"seed -3", "rand", "rand", "entropy"}},
      {"candle multi, one seed per candle", 102, 16, 0.35, {"seed 3", "uniform 0.7 1", "seed 4", "uniform 0.7 1"}},
      {"candle multi with one LED still draws two candles", 102, 1, 0.0,
       {"seed 0", "uniform 0.7 1", "seed 1", "uniform 0.7 1"}},
      {"solid glitter, a sparkle per 10 LEDs", 103, 35, 0.5, concat({{"seed 10"}, times(3, {"randint 0 34"})})},
      {"solid glitter, at least one sparkle", 103, 1, 0.0, {"seed 0", "randint 0 0"}},
      {"twinkleup, position then hue", 106, 16, 1.5, concat({{"seed 1"}, times(2, {"randint 0 15", "rand"})})},
      {"twinkleup, a twinkle per 8 LEDs", 106, 40, 2.9, concat({{"seed 2"}, times(5, {"randint 0 39", "rand"})})},
      {"tv simulator, base colour, flicker, then one per LED", 116, 3, 0.1,
       concat({{"seed 2", "randint 100 255", "randint 100 255", "randint 150 255", "uniform 0.7 1"},
               times(3, {"uniform -0.1 0.1"})})},
      {"colortwinkles, at least three", 123, 14, 0.5, concat({{"seed 2"}, times(3, {"randint 0 13", "rand"})})},
      {"colortwinkles, a twinkle per 5 LEDs", 123, 20, 0.5, concat({{"seed 2"}, times(4, {"randint 0 19", "rand"})})},
  };
  for (const auto& c : cases) {
    RecordingSource rec;
    render(c.id, c.L, c.t, rec);
    EXPECT_EQ(rec.log, c.want) << c.what;
  }
  // The renderers without randomness never touch the generator.
  for (int id : {97, 98, 99, 100, 101, 104, 105, 107, 108, 109, 110, 111, 112, 113, 114, 115, 117, 118, 119, 120, 121,
                 122, 124}) {
    RecordingSource rec;
    render(id, 7, 2.5, rec);
    EXPECT_TRUE(rec.log.empty()) << id;
  }
}

// What the drawn numbers become on the LEDs, with the draws scripted.
TEST(Effects096To124, FramesFromScriptedDraws) {
  const RgbColor S75{12, 74, 35}, S50{8, 49, 23}, S25{4, 24, 11};  // CS at 0.75, 0.5 and 0.25
  const RgbColor DIM_CANDLE{89, 35, 0}, FULL_CANDLE{128, 50, 0};  // flicker 0.7 and 1.0
  struct Case {
    const char* what;
    int id;
    int L;
    double t;
    std::deque<double> script;
    Leds want;
  } cases[] = {
      // Speed 2.0: at 0.25 s the head is at LED 5 with its tail behind it; drip 1 has not started.
      {"drip head and tail", 96, 10, 0.25, {0.5, 0.5}, {DARK, DARK, S25, S50, S75, CS, DARK, DARK, DARK, DARK}},
      {"drip tail cut at LED 0", 96, 10, 0.05, {0.5, 0.5}, {S75, CS, DARK, DARK, DARK, DARK, DARK, DARK, DARK, DARK}},
      {"candle multi, the LED past the last candle stays dark", 102, 17, 0.0, {0.7, 1.0},
       concat({repeat(8, DIM_CANDLE), repeat(8, FULL_CANDLE), {DARK}})},
      {"candle multi, three LEDs", 102, 3, 0.0, {0.7, 1.0}, {DIM_CANDLE, FULL_CANDLE, DARK}},
      {"candle multi, one LED has no room for a candle", 102, 1, 0.0, {0.7, 1.0}, {DARK}},
      {"solid glitter", 103, 12, 0.0, {3}, concat({repeat(3, CS), {WHITE}, repeat(8, CS)})},
      // Twinkleup at 1.5 s: LED 4 is at 0.9 of its rise, LED 9 at 0.6 on its way down.
      {"twinkleup", 106, 16, 1.5, {4, 0.0, 9, 0.5},
       concat({repeat(4, DARK), {{115, 0, 0}}, repeat(4, DARK), {{0, 76, 76}}, repeat(6, DARK)})},
      {"colortwinkles", 123, 15, 0.5, {0, 0.0, 7, 0.5, 14, 0.25},
       concat({repeat(7, DARK), {{0, 102, 102}}, repeat(6, DARK), {{25, 51, 0}}})},
      // Base (200, 150, 250) and flicker 0.95; each LED adds its own, clamped at 1.0.
      {"tv simulator", 116, 3, 0.1, {200, 150, 250, 0.95, 0.1, 0.0, -0.1}, {{100, 75, 125}, {95, 71, 119}, {85, 64, 106}}},
  };
  for (const auto& c : cases) {
    RecordingSource rec(c.script);
    EXPECT_EQ(leds_of(render(c.id, c.L, c.t, rec)), c.want) << c.what;
  }
}

// The renderers that leave the generator seeded hand its sequence on to the next draw; Drip
// does not. Either way the frame depends on the seed alone, not on the generator's state.
TEST(Effects096To124, GeneratorLeftSeededOrReseededAfterTheFrame) {
  struct Case {
    int id;
    int L;
    double t;
    std::function<void(Random&)> replay;  // the renderer's draws, from its last seeding on
  } cases[] = {
      {102, 16, 0.35, [](Random& r) {
         r.seed(4);
         r.uniform(0.7, 1.0);
       }},
      {103, 35, 0.5,
       [](Random& r) {
         r.seed(10);
         for (int k = 0; k < 3; ++k) r.randint(0, 34);
       }},
      {106, 16, 1.5,
       [](Random& r) {
         r.seed(1);
         for (int k = 0; k < 2; ++k) {
           r.randint(0, 15);
           r.rand();
         }
       }},
      {116, 3, 0.1,
       [](Random& r) {
         r.seed(2);
         r.randint(100, 255);
         r.randint(100, 255);
         r.randint(150, 255);
         r.uniform(0.7, 1.0);
         for (int k = 0; k < 3; ++k) r.uniform(-0.1, 0.1);
       }},
      {123, 15, 0.5,
       [](Random& r) {
         r.seed(2);
         for (int k = 0; k < 3; ++k) {
           r.randint(0, 14);
           r.rand();
         }
       }},
  };
  for (const auto& c : cases) {
    Random rng, twin;
    rng.seed(777);
    Leds first = leds_of(render(c.id, c.L, c.t, rng));
    c.replay(twin);
    EXPECT_EQ(rng.rand(), twin.rand()) << c.id;
    rng.seed(31337);
    EXPECT_EQ(leds_of(render(c.id, c.L, c.t, rng)), first) << c.id;
  }

  Random rng, twin;
  Leds drip = leds_of(render(96, 10, 2.0, rng));
  twin.seed(14);
  twin.rand();
  twin.rand();
  EXPECT_NE(rng.rand(), twin.rand());
  rng.seed(5);
  EXPECT_EQ(leds_of(render(96, 10, 2.0, rng)), drip);
}

// Each tenth of a second, candle c takes the seed candle c + 1 had, so the flicker moves one
// candle toward LED 0.
TEST(Effects096To124, CandleFlickerTravelsTowardLedZero) {
  for (double t : {0.0, 0.75, 3.35}) {
    Leds now = draw(102, 24, t), next = draw(102, 24, t + 0.1);
    EXPECT_EQ(next[0], now[8]) << t;
    EXPECT_EQ(next[8], now[16]) << t;
  }
}
