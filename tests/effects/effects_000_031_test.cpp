#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "effects/catalogue.hpp"

namespace {

using namespace velarix::effects;
using velarix::RgbColor;
using Bytes = std::vector<std::uint8_t>;
using Log = std::vector<std::string>;

constexpr RgbColor C{200, 100, 50};
constexpr RgbColor HALF{100, 50, 25};  // C at intensity 0.5, B = 255
constexpr RgbColor OFF{0, 0, 0};
constexpr RgbColor RED{255, 0, 0};
constexpr RgbColor CYAN{0, 255, 255};
constexpr RgbColor LIME{127, 255, 0};    // hue 0.25
constexpr RgbColor VIOLET{127, 0, 255};  // hue 0.75

// Stands in for the shared generator: writes down every call and answers draws from a script,
// in order (randint takes the scripted value as the integer). Past the script a draw gives 0,
// or the low end of its range.
class RecordingSource final : public RandomSource {
 public:
  explicit RecordingSource(std::vector<double> script = {}) : script_(script.begin(), script.end()) {}
  Log log;

  void seed(std::int64_t k) override { log.push_back("seed " + std::to_string(k)); }
  void seed_from_entropy() override { log.push_back("entropy"); }
  double rand() override {
    log.push_back("rand");
    return next(0.0);
  }
  std::int64_t randint(std::int64_t a, std::int64_t b) override {
    log.push_back("randint " + std::to_string(a) + " " + std::to_string(b));
    return static_cast<std::int64_t>(next(static_cast<double>(a)));
  }
  double uniform(double a, double b) override {
    std::ostringstream line;
    line << "uniform " << a << " " << b;
    log.push_back(line.str());
    return next(a);
  }

 private:
  double next(double otherwise) {
    if (script_.empty()) return otherwise;
    double v = script_.front();
    script_.pop_front();
    return v;
  }
  std::deque<double> script_;
};

Bytes render(int id, int L, double t, RandomSource& rng, RgbColor colour = C, int B = 255) {
  const EffectInfo* info = effect_info(id);
  if (!info || !info->render) throw std::logic_error("no renderer for id " + std::to_string(id));
  Frame f = info->render(L, colour, B, t, rng);
  auto bytes = f.bytes();
  return Bytes(bytes.begin(), bytes.end());
}

Bytes render(int id, int L, double t, RgbColor colour = C, int B = 255) {
  Random rng;
  return render(id, L, t, rng, colour, B);
}

// A Frame of L LEDs in `background`, with the listed LEDs in their own colours.
Bytes frame(int L, std::vector<std::pair<int, RgbColor>> leds, RgbColor background = OFF) {
  Bytes out;
  for (int i = 0; i < L; ++i) out.insert(out.end(), {std::uint8_t(background.r), std::uint8_t(background.g), std::uint8_t(background.b)});
  for (auto [i, c] : leds) {
    out[3 * i] = std::uint8_t(c.r);
    out[3 * i + 1] = std::uint8_t(c.g);
    out[3 * i + 2] = std::uint8_t(c.b);
  }
  return out;
}

Bytes all(int L, RgbColor c) { return frame(L, {}, c); }

Bytes lit(int L, std::vector<int> leds, RgbColor c) {
  std::vector<std::pair<int, RgbColor>> pairs;
  for (int i : leds) pairs.push_back({i, c});
  return frame(L, pairs);
}

Bytes tile(std::vector<RgbColor> pattern, int times) {
  std::vector<std::pair<int, RgbColor>> pairs;
  int L = static_cast<int>(pattern.size()) * times;
  for (int i = 0; i < L; ++i) pairs.push_back({i, pattern[i % pattern.size()]});
  return frame(L, pairs);
}

// The segments on which a renderer has no room to move its eye: every Frame fails.
bool fails_for_length(int id, int L) { return ((id == 10 || id == 11) && L == 2) || (id == 27 && L == 1); }

const double TIMES[] = {0.0, 0.05, 0.37, 1.0, 1.5, 2.999, 12.345, 86399.95, -0.3, -7.77};

TEST(Effects000to031, EveryRendererIsBlackAtZeroBrightness) {
  for (int id = 0; id <= 31; ++id)
    for (int L : {1, 7, 40})
      for (double t : TIMES) {
        if (fails_for_length(id, L)) continue;
        EXPECT_EQ(render(id, L, t, C, 0), all(L, OFF)) << "id " << id << " L " << L << " t " << t;
      }
}

TEST(Effects000to031, OnlyEyesWithoutRoomToTravelFail) {
  for (int id = 0; id <= 31; ++id)
    for (int L : {1, 2, 3, 4, 5, 9, 10, 11, 19, 20, 21, 40, 41, 300})
      for (double t : TIMES) {
        // Full white at full brightness: the largest value any renderer can write.
        if (fails_for_length(id, L))
          EXPECT_THROW(render(id, L, t, {255, 255, 255}), velarix::num::DivisionByZero) << "id " << id << " t " << t;
        else
          EXPECT_NO_THROW(render(id, L, t, {255, 255, 255})) << "id " << id << " L " << L << " t " << t;
      }
  // A brightness the registry never stores is not clamped: the first product of 256 fails.
  EXPECT_THROW(render(0, 3, 0, {255, 0, 0}, 256), RenderError);
  EXPECT_EQ(render(0, 1, 0, {254, 0, 0}, 256), all(1, {254, 0, 0}));
  // A time that is no number fails rather than drawing garbage.
  EXPECT_ANY_THROW(render(7, 5, std::nan("")));
}

struct Exact {
  int id;
  int L;
  double t;
  Bytes want;
  RgbColor colour = C;
  int B = 255;
};

TEST(Effects000to031, DeterministicRenderersDrawExactFrames) {
  const Exact cases[] = {
      // Solid, at the registry's brightness and default colour; the time plays no part.
      {0, 2, 99.0, all(2, {17, 98, 47}), {34, 197, 94}, 128},
      // Blink: lit in the first second of each 2 s, also counted back from before the start.
      {1, 2, 0.0, all(2, C)},
      {1, 2, 1.0, all(2, OFF)},
      {1, 2, -0.5, all(2, OFF)},
      {1, 2, -1.5, all(2, C)},
      // Breathe: black at the start of its 3-s period, full at its middle.
      {2, 1, 0.0, all(1, OFF)},
      {2, 1, 1.5, all(1, C)},
      {2, 1, 1.5, all(1, HALF), C, 128},
      // S·x first: (Cr·S)·x would come out at 20.999... here and give 20.
      {2, 1, 1.0, all(1, {21, 0, 0}), {60, 0, 0}, 119},
      // Wipe: dark at 0, whole only where p is exactly 1, then shrinking toward LED 0.
      {3, 4, 0.0, all(4, OFF)},
      {3, 4, 0.5, lit(4, {0, 1}, C)},
      {3, 4, 0.99, lit(4, {0, 1, 2}, C)},
      {3, 4, 1.0, all(4, C)},
      {3, 4, 1.5, lit(4, {0, 1}, C)},
      {3, 1, 0.5, all(1, OFF)},
      {3, 1, 1.0, all(1, C)},
      // Sweep: the spot at LED 0 also lights the far end, with a square-root fall-off.
      {6, 10, 0.0,
       frame(10, {{0, C}, {1, {178, 89, 44}}, {2, {154, 77, 38}}, {3, {126, 63, 31}}, {4, {89, 44, 22}},
                  {6, {89, 44, 22}}, {7, {126, 63, 31}}, {8, {154, 77, 38}}, {9, {178, 89, 44}}})},
      // Dynamic and Rainbow: one hue turn along the segment; Rainbow's offset reduced mod 1 first.
      {7, 4, 0.0, frame(4, {{0, RED}, {1, LIME}, {2, CYAN}, {3, VIOLET}})},
      {9, 4, 0.5, frame(4, {{0, LIME}, {1, CYAN}, {2, VIOLET}, {3, RED}})},
      {9, 4, -0.5, frame(4, {{0, VIOLET}, {1, RED}, {2, LIME}, {3, CYAN}})},
      {8, 2, 1.25, all(2, LIME)},
      // Scan: the eye covers pos-1..pos+1 at half intensity on its edges.
      {10, 12, 0.0, frame(12, {{0, C}, {1, HALF}})},
      {10, 12, 0.5, frame(12, {{7, HALF}, {8, C}, {9, HALF}})},
      // L = 1: the negative modulus puts the eye at -1, except at whole seconds (at -2).
      {10, 1, 0.25, all(1, HALF)},
      {10, 1, 1.0, all(1, OFF)},
      // Scan dual: the second eye mirrors the first.
      {11, 12, 0.0, frame(12, {{0, C}, {1, HALF}, {9, HALF}, {10, C}, {11, HALF}})},
      {11, 1, 0.25, all(1, HALF)},
      {11, 1, 1.0, all(1, HALF)},
      // Fade: half at 0, rising first.
      {12, 1, 0.0, all(1, HALF)},
      {12, 1, 0.5, all(1, C)},
      {12, 1, 1.5, all(1, OFF)},
      // Theater chase: every third LED, stepping toward LED 0.
      {13, 7, 0.0, lit(7, {0, 3, 6}, C)},
      {13, 7, 0.34, lit(7, {2, 5}, C)},
      {13, 1, 0.34, all(1, OFF)},
      {13, 1, 0.67, all(1, OFF)},
      {13, 1, 1.0, all(1, C)},
      {14, 4, 0.0, frame(4, {{0, RED}, {3, VIOLET}})},
      {14, 4, 1.0, frame(4, {{0, {51, 255, 0}}, {3, {255, 76, 0}}})},
      // Running lights: three sine periods along the segment, moving toward LED 0.
      {15, 12, 0.0, tile({{100, 50, 25}, {201, 101, 51}, {100, 50, 25}, OFF}, 3), {201, 101, 51}},
      {15, 12, 0.25, tile({OFF, {100, 50, 25}, {201, 101, 51}, {100, 50, 25}}, 3), {201, 101, 51}},
      // Saw: a ramp from LED 0, which starts unlit.
      {16, 4, 0.0, frame(4, {{1, {50, 25, 13}}, {2, {100, 50, 26}}, {3, {150, 75, 39}}}), {200, 100, 52}},
      {16, 4, 0.125, frame(4, {{0, {50, 25, 13}}, {1, {100, 50, 26}}, {2, {150, 75, 39}}}), {200, 100, 52}},
      // C at intensity x is (Cr·S)·x: Cr·(S·x) would give 0.999... on LED 1 and write 0.
      {16, 3, 0.0, frame(3, {{1, {1, 0, 0}}, {2, {2, 0, 0}}}), {153, 0, 0}, 5},
      // Strobe: lit for the first tenth of every 100 ms.
      {23, 1, 0.0, all(1, C)},
      {23, 1, 0.05, all(1, OFF)},
      {23, 1, 0.105, all(1, C)},
      // Strobe rainbow and Blink rainbow start red.
      {24, 1, 0.0, all(1, {128, 0, 0}), C, 128},
      {24, 1, 0.1, all(1, OFF)},
      {26, 1, 0.0, all(1, {128, 0, 0}), C, 128},
      {26, 1, 1.4, all(1, {81, 255, 0})},
      {26, 1, 1.5, all(1, OFF)},
      // Android: a white eye over a green base; on two LEDs it never leaves LED 0.
      {27, 2, 0.3, frame(2, {{0, {255, 255, 255}}, {1, {164, 198, 57}}})},
      {27, 2, 0.6, frame(2, {{0, {255, 255, 255}}, {1, {164, 198, 57}}})},
      {27, 40, 0.0, frame(40, {{0, {255, 255, 255}}, {1, {209, 226, 156}}}, {164, 198, 57})},
      // Chase color: one LED in max(3, L div 10).
      {28, 40, 0.34, lit(40, {3, 7, 11, 15, 19, 23, 27, 31, 35, 39}, C)},
      {28, 1, 0.0, all(1, C)},
      {28, 1, 0.34, all(1, OFF)},
      // Chase rainbow: four LEDs each side of the head, wrapping around the ends.
      {30, 20, 0.0,
       frame(20, {{0, RED}, {1, {204, 0, 0}}, {2, {153, 0, 0}}, {3, {102, 0, 0}}, {4, {50, 0, 0}},
                  {16, {50, 0, 0}}, {17, {102, 0, 0}}, {18, {153, 0, 0}}, {19, {204, 0, 0}}})},
      {30, 20, 0.125, frame(20, {{1, {25, 50, 0}}, {2, {51, 102, 0}}, {3, {76, 153, 0}}, {4, {102, 204, 0}},
                                 {5, LIME}, {6, {102, 204, 0}}, {7, {76, 153, 0}}, {8, {51, 102, 0}}, {9, {25, 50, 0}}})},
      {30, 1, 0.3, all(1, RED)},
      // Chase flash: two lit steps of every s, the others dark; on one LED o = 0 and 3 show it.
      {31, 1, 0.0, all(1, C)},
      {31, 1, 0.25, all(1, OFF)},
      {31, 1, 0.75, all(1, C)},
      {31, 1, 1.0, all(1, OFF)},
      {31, 1, 1.25, all(1, OFF)},
      {31, 32, 0.25, lit(32, {3, 7, 11, 15, 19, 23, 27, 31}, C)},
      {31, 32, 0.5, all(32, OFF)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render(c.id, c.L, c.t, c.colour, c.B), c.want) << "id " << c.id << " L " << c.L << " t " << c.t << " B " << c.B;
}

struct Draws {
  int id;
  int L;
  double t;
  std::vector<double> script;
  Log log;
  Bytes want;
};

TEST(Effects000to031, RandomRenderersSeedAndDrawInOrder) {
  const Draws cases[] = {
      // One hue per whole second; seeds truncate toward zero, also below zero.
      {4, 4, 3.5, {0.5}, {"seed 3", "rand", "entropy"}, lit(4, {0, 1}, CYAN)},
      {29, 6, 2.7, {0.5}, {"seed 2", "rand", "entropy"}, lit(6, {1, 4}, CYAN)},
      {5, 3, 1.3, {0.0, 0.5, 0.25}, {"seed 6", "rand", "rand", "rand", "entropy"}, frame(3, {{0, RED}, {1, CYAN}, {2, LIME}})},
      {5, 1, -0.5, {0.0}, {"seed -2", "rand", "entropy"}, all(1, RED)},
      // Twinkle: a second draw only for an LED whose first is below 0.2.
      {17, 3, 0.55, {0.1, 0.7, 0.5, 0.19, 0.25},
       {"seed 5", "rand", "rand", "rand", "rand", "rand", "entropy"}, frame(3, {{0, {140, 70, 35}}, {2, {50, 25, 12}}})},
      // Dissolve: at t = 1 half the LEDs light; a draw of exactly the share stays dark.
      {18, 3, 1.0, {0.49, 0.5, 0.1}, {"seed 8", "rand", "rand", "rand", "entropy"}, lit(3, {0, 2}, C)},
      // Dissolve random (left seeded): position before hue, the later pick wins.
      {19, 19, 0.5, {3, 0.5}, {"seed 2", "randint 0 18", "rand"}, lit(19, {3}, CYAN)},
      {19, 25, 0.5, {3, 0.0, 3, 0.5}, {"seed 2", "randint 0 24", "rand", "randint 0 24", "rand"}, lit(25, {3}, CYAN)},
      // Sparkle: a dim background, then max(1, L div 15) picks.
      {20, 29, 0.1, {7}, {"seed 2", "randint 0 28", "entropy"}, frame(29, {{7, C}}, {20, 10, 5})},
      {20, 30, 0.1, {0, 29}, {"seed 2", "randint 0 29", "randint 0 29", "entropy"}, frame(30, {{0, C}, {29, C}}, {20, 10, 5})},
      // Sparkle dark (left seeded): a dimmer background, max(1, L div 8) picks.
      {21, 15, 0.2, {5}, {"seed 3", "randint 0 14"}, frame(15, {{5, C}}, {10, 5, 2})},
      {21, 16, 0.2, {5, 5}, {"seed 3", "randint 0 15", "randint 0 15"}, frame(16, {{5, C}}, {10, 5, 2})},
      // Hyper sparkle (left seeded): at least two picks, also on one LED, where the second wins.
      {22, 1, 0.1, {0, 0.9, 0, 0.6}, {"seed 3", "randint 0 0", "uniform 0.5 1", "randint 0 0", "uniform 0.5 1"},
       all(1, {120, 60, 30})},
      {22, 12, 0.1, {2, 0.5, 4, 1.0, 6, 0.5},
       {"seed 3", "randint 0 11", "uniform 0.5 1", "randint 0 11", "uniform 0.5 1", "randint 0 11", "uniform 0.5 1"},
       frame(12, {{2, HALF}, {4, C}, {6, HALF}})},
      // Multi strobe (left seeded): five zone draws, strictly above 0.5 to light; the last
      // L mod 5 LEDs and every LED of a segment under 5 stay dark; odd steps draw nothing.
      {25, 12, 0.0, {0.6, 0.5, 0.9, 0.1, 0.51}, {"seed 0", "rand", "rand", "rand", "rand", "rand"},
       lit(12, {0, 1, 4, 5, 8, 9}, C)},
      {25, 4, 0.0, {0.9, 0.9, 0.9, 0.9, 0.9}, {"seed 0", "rand", "rand", "rand", "rand", "rand"}, all(4, OFF)},
      {25, 12, 0.1, {0.9, 0.9, 0.9, 0.9, 0.9}, {"seed 1"}, all(12, OFF)},
  };
  for (const auto& c : cases) {
    RecordingSource rng(c.script);
    EXPECT_EQ(render(c.id, c.L, c.t, rng), c.want) << "id " << c.id << " L " << c.L;
    EXPECT_EQ(rng.log, c.log) << "id " << c.id << " L " << c.L;
  }
}

// Replays recorded draws on a real generator.
void replay(const Log& log, Random& rng) {
  for (const auto& line : log) {
    std::istringstream in(line);
    std::string what;
    in >> what;
    if (what == "seed") {
      std::int64_t k;
      in >> k;
      rng.seed(k);
    } else if (what == "rand") {
      rng.rand();
    } else if (what == "randint") {
      std::int64_t a, b;
      in >> a >> b;
      rng.randint(a, b);
    } else if (what == "uniform") {
      double a, b;
      in >> a >> b;
      rng.uniform(a, b);
    } else {
      FAIL() << "unexpected draw " << line;
    }
  }
}

TEST(Effects000to031, LeftSeededRenderersHandTheirSequenceOn) {
  const std::pair<int, int> cases[] = {{19, 45}, {21, 40}, {22, 30}, {25, 12}};
  for (auto [id, L] : cases)
    for (double t : {0.0, 0.1, 3.33, -2.25}) {
      RecordingSource recorder;
      render(id, L, t, recorder);
      Random twin;
      replay(recorder.log, twin);

      Random rng;
      rng.seed(12345);  // whatever state the generator was in before must not matter
      render(id, L, t, rng);
      EXPECT_EQ(unseeded(rng).rand(), twin.rand()) << "id " << id << " t " << t;
    }
}

}  // namespace
