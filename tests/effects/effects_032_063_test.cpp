/*
 * Checks the renderers with ids 32 to 63 through render_effect, from strip length, colour,
 * brightness, time and a random source to finished pixels. Two broad sweeps run every id over many
 * lengths and times with a real Random, looking for light at zero brightness and for unexpected
 * exceptions. The table tests use RecordingSource instead, which answers draws from a script and
 * logs each call, so that exact colours and the exact order of seeding and drawing can both be
 * compared. The last tests go back to Random to check what state a renderer leaves in a shared
 * generator and that its hues repeat.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "effects/catalogue.hpp"
#include "support/test_support.hpp"

namespace {

using namespace velarix::effects;
using velarix::RgbColor;
using Pixels = std::vector<RgbColor>;
using Log = std::vector<std::string>;

// The three channels differ, so a swapped channel shows in the expected bytes. Scaled values drop
// their fraction: at brightness 128 the red is 200 * 128 / 255 = 100.39, written as 100, and the
// whole colour becomes {100, 50, 25}.
constexpr RgbColor COLOR{200, 100, 50};
// Black, the value of each LED that a fully compared case does not list.
constexpr RgbColor K{0, 0, 0};
constexpr RgbColor RED{255, 0, 0}, GREEN{0, 255, 0}, BLUE{0, 0, 255}, WHITE{255, 255, 255};
constexpr RgbColor AMBER{255, 200, 0}, YELLOW{255, 255, 0}, MAGENTA{255, 0, 255}, CYAN{0, 255, 255};
constexpr RgbColor ORANGE{255, 100, 0}, PURPLE{128, 0, 128};

// Copies the frame LED by LED into a vector, so one EXPECT_EQ can compare a whole strip, its
// length included.
Pixels pixels_of(const Frame& f) {
  Pixels out;
  for (int i = 0; i < f.leds(); ++i) out.push_back(f.at(i));
  return out;
}

// Records every call as text and hands out scripted values (0.5 and the range's low end once
// the script runs out).
class RecordingSource final : public RandomSource {
 public:
  // The two scripts are consumed independently: rands feeds rand() and uniform(), ints feeds
  // randint(). A case therefore lists its values in order within each kind, without showing how
  // the kinds interleave; that order is visible only in the log.
  explicit RecordingSource(std::vector<double> rands = {}, std::vector<std::int64_t> ints = {})
      : rands_(rands.begin(), rands.end()), ints_(ints.begin(), ints.end()) {}
  // Seeding is only logged. It neither rewinds nor clears the scripts, so scripted values carry on
  // across a seed call.
  void seed(std::int64_t k) override { log.push_back("seed " + std::to_string(k)); }
  void seed_from_entropy() override { log.push_back("entropy"); }
  double rand() override {
    log.push_back("rand");
    return next_rand();
  }
  // The scripted value is returned without checking it against a and b, so a case has to script
  // integers inside the range its renderer asks for. The logged bounds show what that range was.
  std::int64_t randint(std::int64_t a, std::int64_t b) override {
    log.push_back("randint " + std::to_string(a) + " " + std::to_string(b));
    if (ints_.empty()) return a;
    std::int64_t v = ints_.front();
    ints_.pop_front();
    return v;
  }
  // Takes its fraction from the same queue as rand() and stretches it over the range: a scripted
  // 0.5 gives the midpoint of a and b. The bounds are logged with six decimals, as std::to_string
  // prints them.
  double uniform(double a, double b) override {
    log.push_back("uniform " + std::to_string(a) + " " + std::to_string(b));
    return a + (b - a) * next_rand();
  }
  Log log;

 private:
  // Each value is used once, from the front. An exhausted script is not an error: it keeps giving
  // 0.5, which lets cases that only look at the log leave their scripts empty.
  double next_rand() {
    if (rands_.empty()) return 0.5;
    double v = rands_.front();
    rands_.pop_front();
    return v;
  }
  std::deque<double> rands_;
  std::deque<std::int64_t> ints_;
};

// Both ids are included, so the loops below run with <=.
constexpr int FIRST_ID = 32, LAST_ID = 63;

// Holds for exactly three LEDs. On one or two LEDs the same ids still draw, and the frame table
// below pins what they show there.
bool fails_by_design(int id, int L) { return (id == 40 || id == 60) && L == 3; }

// White is passed so that a renderer forgetting to apply brightness to the given colour shows up
// at once. The lengths leave out 3, where ids 40 and 60 throw instead of returning a frame.
TEST(Effects032To063, ZeroBrightnessIsBlackForEveryRenderer) {
  for (int id = FIRST_ID; id <= LAST_ID; ++id)
    for (int L : {1, 2, 5, 16, 300})
      for (double t : {0.0, 0.73, 2.6, -1.35}) {
        // A new generator for each render keeps one renderer's leftover state from reaching the
        // next.
        Random rng;
        Frame f = render_effect(id, L, WHITE, 0, t, rng);
        // The length is checked first because a frame with no LEDs would pass the byte loop
        // without testing anything.
        ASSERT_EQ(f.leds(), L);
        for (auto byte : f.bytes()) ASSERT_EQ(byte, 0) << "id " << id << " L " << L << " t " << t;
      }
}

// Full brightness and a white colour push every channel to its largest value; positions,
// tails and palette indices must stay in the segment for any length and for times before the
// start. Only the two scanners fail, on three LEDs, where their travel is zero.
TEST(Effects032To063, OnlyTheScannersOnThreeLedsFail) {
  // The steps run from -3.1 to about 4.67 and jump over zero, from roughly -0.14 to 0.23, so the
  // exact start time is added separately.
  std::vector<double> times;
  for (double t = -3.1; t < 5.0; t += 0.37) times.push_back(t);
  times.push_back(0.0);
  for (int id = FIRST_ID; id <= LAST_ID; ++id)
    for (int L = 1; L <= 42; ++L)
      for (double t : times) {
        Random rng;
        // The failing cases must raise DivisionByZero itself; an unrelated exception, or a frame
        // returned normally, fails the test. Every other id and length must get through without
        // throwing, and the pixels are not looked at here.
        if (fails_by_design(id, L))
          EXPECT_THROW(render_effect(id, L, WHITE, 255, t, rng), velarix::num::DivisionByZero) << id << " t " << t;
        else
          EXPECT_NO_THROW(render_effect(id, L, WHITE, 255, t, rng)) << "id " << id << " L " << L << " t " << t;
      }
}

// A run of LEDs from `first` on; every LED outside the listed runs must be black unless the
// case is sparse.
struct LedRun {
  int first;
  Pixels colours;
};

// One render and the LEDs it should light. An empty runs list expects a completely black strip,
// unless sparse is set. The label in what is printed on failure, since the id alone would not tell
// the cases apart.
struct FrameCase {
  const char* what;
  int id;
  int L;
  double t;
  int B;
  std::vector<LedRun> runs;
  // When set, only the listed LEDs are compared and the rest may hold anything. The 360-LED
  // rainbow cases use it to sample a few positions instead of spelling out the strip. It comes
  // last so that the other cases can omit it.
  bool sparse = false;
};

TEST(Effects032To063, DeterministicRenderersDrawExactFrames) {
  // Many cases sit on a boundary or before time zero. Traffic light is still red at 1.3199 s and
  // amber at 1.32 s. Icu repeats every 0.5 s, so -0.47 s falls 0.03 s into a period and shows the
  // second flash. Circus at -0.4 s starts with MAGENTA, the last palette entry, because a negative
  // step wraps around. Gradient on four LEDs rises in quarters: LED 1 is {50, 25, 12}, with 12.5
  // cut to 12, and the full colour is never reached.
  const FrameCase cases[] = {
      {"rainbow runner t=0", 33, 360, 0.0, 255, {{0, {RED}}, {60, {YELLOW}}, {120, {GREEN}}, {200, {{0, 169, 255}}}, {359, {{255, 0, 4}}}}, true},
      {"rainbow runner t=1 moves toward 0", 33, 360, 1.0, 128, {{0, {{128, 106, 0}}}, {10, {{128, 128, 0}}}, {310, {{128, 0, 0}}}}, true},
      {"colorful t=0", 34, 10, 0.0, 255, {{0, {RED, RED, {203, 255, 0}, {203, 255, 0}, {0, 255, 102}, {0, 255, 102}, {0, 102, 255}, {0, 102, 255}, {204, 0, 255}, {204, 0, 255}}}}},
      {"colorful t=0.3", 34, 10, 0.3, 255, {{0, {{255, 229, 0}, {255, 229, 0}, {0, 255, 25}, {0, 255, 25}, {0, 178, 255}, {0, 178, 255}, {127, 0, 255}, {127, 0, 255}, {255, 0, 76}, {255, 0, 76}}}}},
      {"traffic light red at t=0", 35, 2, 0.0, 128, {{0, {{128, 0, 0}, {128, 0, 0}}}}},
      {"traffic light red just before 1.32 s", 35, 1, 1.3199, 255, {{0, {RED}}}},
      {"traffic light amber from 1.32 s", 35, 1, 1.32, 255, {{0, {AMBER}}}},
      {"traffic light green", 35, 1, 2.0, 255, {{0, {GREEN}}}},
      {"traffic light second amber", 35, 1, 2.92, 255, {{0, {AMBER}}}},
      {"traffic light red from 3.2 s", 35, 1, 3.2, 255, {{0, {RED}}}},
      {"traffic light before the start", 35, 1, -1.0, 255, {{0, {AMBER}}}},
      {"running color t=0", 37, 6, 0.0, 255, {{0, {RED, CYAN, RED, CYAN, RED, CYAN}}}},
      {"running color t=0.1", 37, 6, 0.1, 255, {{0, {{203, 255, 0}, {50, 0, 255}, {204, 255, 0}, {50, 0, 255}, {203, 255, 0}, {51, 0, 255}}}}},
      {"aurora t=0", 38, 4, 0.0, 255, {{0, {{25, 127, 90}, {45, 230, 162}, {25, 127, 90}, {28, 145, 102}}}}},
      {"aurora t=1.3", 38, 4, 1.3, 128, {{0, {{7, 40, 28}, {5, 25, 18}, {11, 60, 42}, {13, 69, 48}}}}},
      {"larson eye at 0 with its glow", 40, 16, 0.0, 255, {{0, {COLOR, {88, 44, 22}, {22, 11, 5}, {60, 30, 15}, {50, 25, 12}, {40, 20, 10}, {30, 15, 7}, {20, 10, 5}, {9, 4, 2}}}}},
      {"larson eye at 9", 40, 16, 0.3, 255, {{1, {{9, 4, 2}, {20, 10, 5}, {30, 15, 7}, {40, 20, 10}, {50, 25, 12}, {60, 30, 15}, {22, 11, 5}, {88, 44, 22}, COLOR, {88, 44, 22}, {22, 11, 5}, {60, 30, 15}, {50, 25, 12}, {40, 20, 10}, {30, 15, 7}}}}},
      {"larson L=1 glow only", 40, 1, 0.0, 255, {{0, {{50, 25, 12}}}}},
      {"larson L=1 later", 40, 1, 0.5, 255, {{0, {{60, 30, 15}}}}},
      {"larson L=1 eye edge", 40, 1, 1.2, 255, {{0, {{22, 11, 5}}}}},
      {"larson L=2", 40, 2, 0.0, 255, {{0, {{22, 11, 5}, {60, 30, 15}}}}},
      {"larson L=2 later", 40, 2, 0.25, 255, {{0, {{88, 44, 22}, {22, 11, 5}}}}},
      {"comet head at the end", 41, 10, 0.36, 255, {{5, {{17, 8, 4}, {50, 25, 12}, {92, 46, 23}, {143, 71, 35}, COLOR}}}},
      {"comet tail cut at 0", 41, 10, 0.04, 255, {{0, {{143, 71, 35}, COLOR}}}},
      {"comet L=1 is the scaled colour", 41, 1, 0.7, 128, {{0, {{100, 50, 25}}}}},
      {"merry christmas t=0", 44, 16, 0.0, 255, {{0, {RED, RED, GREEN, GREEN, RED, RED, GREEN, GREEN, RED, RED, GREEN, GREEN, RED, RED, GREEN, GREEN}}}},
      {"merry christmas swapped", 44, 6, 0.5, 255, {{0, {GREEN, RED, GREEN, RED, GREEN, RED}}}},
      {"merry christmas L=1", 44, 1, 0.5, 255, {{0, {GREEN}}}},
      {"gradient", 46, 4, 0.0, 255, {{0, {K, {50, 25, 12}, {100, 50, 25}, {150, 75, 37}}}}},
      {"gradient at half brightness", 46, 4, 9.9, 128, {{0, {K, {25, 12, 6}, {50, 25, 12}, {75, 37, 18}}}}},
      {"gradient L=1 dark", 46, 1, 0.0, 255, {}},
      {"loading half way", 47, 10, 0.55, 255, {{0, {{100, 50, 25}, {120, 60, 30}, {140, 70, 35}, {160, 80, 40}, {180, 90, 45}}}}},
      {"loading never lights the last LED", 47, 10, 0.99999, 255, {{0, {{100, 50, 25}, {111, 55, 27}, {122, 61, 30}, {133, 66, 33}, {144, 72, 36}, {155, 77, 38}, {166, 83, 41}, {177, 88, 44}, {188, 94, 47}}}}},
      {"loading L=1 dark", 47, 1, 0.9, 255, {}},
      {"police red half at t=0", 48, 5, 0.0, 255, {{0, {RED, RED}}}},
      {"police blue half", 48, 5, 0.25, 255, {{2, {BLUE, BLUE, BLUE}}}},
      {"police L=1 dark", 48, 1, 0.0, 255, {}},
      {"police L=1 blue", 48, 1, 0.25, 255, {{0, {BLUE}}}},
      {"police all red at t=0", 49, 2, 0.0, 255, {{0, {RED, RED}}}},
      {"police all blue", 49, 2, 0.25, 255, {{0, {BLUE, BLUE}}}},
      {"two dots t=0", 50, 10, 0.0, 255, {{0, {COLOR, {140, 70, 35}, {80, 40, 20}, {80, 40, 20}, {140, 70, 35}, COLOR, {140, 70, 35}, {80, 40, 20}, {80, 40, 20}, {140, 70, 35}}}}},
      {"two dots wrap", 50, 10, 0.07, 255, {{0, {{140, 70, 35}, COLOR, {140, 70, 35}, {80, 40, 20}, {80, 40, 20}, {140, 70, 35}, COLOR, {140, 70, 35}, {80, 40, 20}, {80, 40, 20}}}}},
      {"two dots L=1", 50, 1, 0.3, 128, {{0, {{100, 50, 25}}}}},
      {"two areas t=0", 51, 5, 0.0, 255, {{0, {MAGENTA, MAGENTA, CYAN, CYAN, CYAN}}}},
      {"two areas swapped", 51, 5, 0.5, 255, {{0, {CYAN, CYAN, MAGENTA, MAGENTA, MAGENTA}}}},
      {"two areas L=1", 51, 1, 0.0, 255, {{0, {CYAN}}}},
      {"two areas L=1 swapped", 51, 1, 0.5, 255, {{0, {MAGENTA}}}},
      {"circus t=0", 52, 6, 0.0, 255, {{0, {RED, YELLOW, BLUE, GREEN, MAGENTA, RED}}}},
      {"circus one step", 52, 6, 0.34, 255, {{0, {YELLOW, BLUE, GREEN, MAGENTA, RED, YELLOW}}}},
      {"circus before the start", 52, 6, -0.4, 255, {{0, {MAGENTA, RED, YELLOW, BLUE, GREEN, MAGENTA}}}},
      {"halloween t=0", 53, 3, 0.0, 255, {{0, {ORANGE, PURPLE, ORANGE}}}},
      {"halloween swapped", 53, 3, 0.5, 255, {{0, {PURPLE, ORANGE, PURPLE}}}},
      {"tricolor chase t=0", 54, 4, 0.0, 255, {{0, {RED, WHITE, BLUE, RED}}}},
      {"tricolor chase one step", 54, 4, 0.34, 255, {{0, {WHITE, BLUE, RED, WHITE}}}},
      {"tricolor chase before the start", 54, 4, -0.4, 255, {{0, {BLUE, RED, WHITE, BLUE}}}},
      {"tricolor wipe dark at t=0", 55, 10, 0.0, 255, {}},
      {"tricolor wipe red", 55, 10, 0.5, 255, {{0, {RED, RED, RED, RED, RED}}}},
      {"tricolor wipe white", 55, 10, 1.5, 255, {{0, {WHITE, WHITE, WHITE, WHITE, WHITE}}}},
      {"tricolor wipe blue never reaches the last LED", 55, 10, 2.99999, 255, {{0, Pixels(9, BLUE)}}},
      {"tricolor wipe dark second", 55, 10, 3.5, 255, {}},
      {"tricolor wipe L=1 dark", 55, 1, 0.9, 255, {}},
      {"tricolor fade red at t=0", 56, 1, 0.0, 128, {{0, {{128, 0, 0}}}}},
      {"tricolor fade blend before scaling", 56, 1, 0.7, 128, {{0, {{128, 44, 44}}}}},
      {"tricolor fade scaled once", 56, 1, 0.08, 128, {{0, {{127, 5, 5}}}}},
      {"tricolor fade red to white", 56, 1, 1.0, 255, {{0, {{255, 127, 127}}}}},
      {"tricolor fade white", 56, 1, 2.0, 255, {{0, {WHITE}}}},
      {"tricolor fade blue to red", 56, 1, 5.0, 255, {{0, {{127, 0, 127}}}}},
      {"tricolor fade before the start", 56, 1, -1.0, 255, {{0, {{127, 0, 127}}}}},
      {"icu lit at t=0", 58, 2, 0.0, 128, {{0, {{100, 50, 25}, {100, 50, 25}}}}},
      {"icu first flash ends", 58, 2, 0.0125, 255, {}},
      {"icu second flash", 58, 2, 0.03, 255, {{0, {COLOR, COLOR}}}},
      {"icu third flash", 58, 2, 0.055, 255, {{0, {COLOR, COLOR}}}},
      {"icu dark", 58, 2, 0.1, 255, {}},
      {"icu next period", 58, 2, 0.5, 255, {{0, {COLOR, COLOR}}}},
      {"icu before the start", 58, 2, -0.47, 255, {{0, {COLOR, COLOR}}}},
      {"multi comet L=1 is white", 59, 1, 0.4, 128, {{0, {{128, 128, 128}}}}},
      {"multi comet three heads", 59, 30, 0.0, 255, {{0, {RED}}, {6, {{0, 22, 0}, {0, 64, 0}, {0, 118, 0}, {0, 182, 0}, GREEN}}, {16, {{0, 0, 22}, {0, 0, 64}, {0, 0, 118}, {0, 0, 182}, BLUE}}}},
      {"dual larson mirrored eyes", 60, 16, 0.0, 255, {{0, {COLOR, {88, 44, 22}, {22, 11, 5}}}, {11, {{22, 11, 5}, {88, 44, 22}, COLOR, {88, 44, 22}, {22, 11, 5}}}}},
      {"dual larson L=1", 60, 1, 0.0, 255, {{0, {{22, 11, 5}}}}},
      {"dual larson L=1 later", 60, 1, 0.5, 255, {{0, {{88, 44, 22}}}}},
      {"dual larson L=1 eye on the LED", 60, 1, 1.2, 255, {{0, {COLOR}}}},
      {"dual larson L=2", 60, 2, 0.0, 255, {{0, {{88, 44, 22}, COLOR}}}},
      {"dual larson L=2 later", 60, 2, 0.25, 255, {{0, {COLOR, {88, 44, 22}}}}},
      {"oscillate centred at t=0", 62, 20, 0.0, 255, {{6, {{39, 19, 9}, {80, 40, 20}, {120, 60, 30}, {160, 80, 40}, COLOR, {160, 80, 40}, {120, 60, 30}, {80, 40, 20}, {39, 19, 9}}}}},
      {"oscillate at the top does not wrap", 62, 20, 0.5, 255, {{16, {{39, 19, 9}, {80, 40, 20}, {120, 60, 30}, {160, 80, 40}}}}},
      {"pride t=0", 63, 4, 0.0, 128, {{0, {{114, 1, 1}, {128, 94, 0}, {0, 64, 19}, {29, 21, 97}}}}},
      {"pride t=1", 63, 4, 1.0, 255, {{0, {{236, 44, 2}, {255, 217, 0}, {0, 112, 103}, {93, 21, 159}}}}},
      {"pride before the start", 63, 3, -2.0, 255, {{0, {{161, 5, 82}, {255, 178, 0}, {0, 107, 124}}}}},
  };
  for (const auto& c : cases) {
    // The script is empty because these renderers should not draw; the source is here to catch any
    // call they make.
    RecordingSource rng;
    Pixels got = pixels_of(render_effect(c.id, c.L, COLOR, c.B, c.t, rng));
    // The expected strip starts black and the runs are laid over it. The access through at() makes
    // a run reaching past the strip throw rather than write outside the vector.
    Pixels want(static_cast<std::size_t>(c.L), K);
    for (const auto& run : c.runs)
      for (std::size_t k = 0; k < run.colours.size(); ++k) want.at(run.first + k) = run.colours[k];
    // A sparse case checks each listed LED separately and names it on failure; the other cases
    // compare whole strips, so stray light on an unlisted LED fails them.
    if (c.sparse) {
      for (const auto& run : c.runs)
        for (std::size_t k = 0; k < run.colours.size(); ++k)
          EXPECT_EQ(got.at(run.first + k), run.colours[k]) << c.what << ", LED " << run.first + k;
    } else {
      EXPECT_EQ(got, want) << c.what;
    }
    // Aurora seeds without drawing; nothing else here touches the source.
    EXPECT_EQ(rng.log, c.id == 38 ? Log{"seed " + std::to_string(static_cast<int>(c.t))} : Log{}) << c.what;
  }
}

// Here want is the complete call log, not pixels. A missing, extra or reordered seed or draw fails
// the case, and so does a randint with other bounds.
struct DrawCase {
  const char* what;
  int id;
  int L;
  double t;
  std::vector<double> rands;
  std::vector<std::int64_t> ints;
  Log want;
};

TEST(Effects032To063, RandomRenderersDrawInTheirOrder) {
  // Repeats a group of calls, for renderers that draw the same group once per LED, drop or burst.
  auto repeat = [](int n, const Log& part) {
    Log out;
    for (int k = 0; k < n; ++k) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  // Joins partial logs in order. The case with three bursts becomes a seed and a count draw, three
  // groups of three calls and a closing "entropy", 12 entries in all.
  auto join = [](std::initializer_list<Log> parts) {
    Log out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The calls of one burst on 16 LEDs: its centre, then its age, then its hue.
  const Log burst = {"randint 0 15", "rand", "rand"};
  // Scripted values also steer how many draws follow. In fireworks the first randint is the number
  // of bursts, so a scripted 3 gives three groups and a 2 gives two. Lightning draws again only
  // when its first value makes a flash: 0.1 does, 0.3 does not. Rain on 100 LEDs makes 100 / 20 =
  // 5 drops. Aurora's seed drops the fraction toward zero, so -0.5 s gives 0. A log that does not
  // end in "entropy" belongs to a renderer that leaves the source seeded.
  const DrawCase cases[] = {
      {"chase flash random seeds with its head", 32, 10, 0.1, {}, {}, {"seed 3", "rand"}},
      {"sweep random seeds with the sweep", 36, 10, 1.6, {}, {}, {"seed 3", "rand"}},
      {"sweep random before the start", 36, 10, -0.8, {}, {}, {"seed 3", "rand"}},
      {"aurora only seeds", 38, 4, 2.7, {}, {}, {"seed 2"}},
      {"aurora before the start", 38, 4, -0.5, {}, {}, {"seed 0"}},
      {"running random one hue per third LED", 39, 7, 0.5, {}, {}, {"seed 2", "rand", "rand", "rand", "entropy"}},
      {"running random before the start", 39, 3, -0.3, {}, {}, {"seed -1", "rand", "entropy"}},
      {"fireworks three bursts", 42, 16, 0.3, {}, {3, 1, 2, 3}, join({{"seed 1", "randint 2 3"}, repeat(3, burst), {"entropy"}})},
      {"fireworks two bursts", 42, 16, 0.3, {}, {2, 1, 2}, join({{"seed 1", "randint 2 3"}, repeat(2, burst), {"entropy"}})},
      {"rain two drops", 43, 45, 0.2, {}, {}, {"seed 3", "randint 0 44", "rand", "randint 0 44", "rand", "entropy"}},
      {"rain one drop per 20 LEDs", 43, 100, 0.0, {}, {}, join({{"seed 0"}, repeat(5, {"randint 0 99", "rand"}), {"entropy"}})},
      {"fire flicker two per LED", 45, 3, 0.1, {}, {}, join({{"seed 3"}, repeat(3, {"rand", "randint 80 140"}), {"entropy"}})},
      {"lightning dark", 57, 2, 0.26, {0.3}, {}, {"seed 5", "rand", "entropy"}},
      {"lightning flash", 57, 2, 0.26, {0.1}, {}, {"seed 5", "rand", "rand", "entropy"}},
      {"random chase always seed 0", 61, 10, 7.3, {}, {}, {"seed 0", "rand"}},
  };
  for (const auto& c : cases) {
    // A new source per case, so unused script values and old log entries cannot carry over. The
    // returned frame is ignored here; the next test looks at pixels.
    RecordingSource rng(c.rands, c.ints);
    render_effect(c.id, c.L, COLOR, 128, c.t, rng);
    EXPECT_EQ(rng.log, c.want) << c.what;
  }
}

// Scripted draws put where they belong: a swapped pair of draws, or a draw used for the wrong
// quantity, shows in the bytes.
TEST(Effects032To063, DrawsTakeTheirRoles) {
  // The scripted values are chosen to give each draw a visible effect. The first firework burst
  // has centre 5, age 0.5 and hue 0.0, so LED 5 is red; with age and hue exchanged it would be
  // cyan. In fire flicker LED 0 takes 0.5 and 100, and LED 1 takes 0.0 and 140. In running random
  // the first draw, 0.0, puts red on LED 9, because the dots have moved one LED toward 0 and
  // wrapped.
  struct Case {
    const char* what;
    int id;
    int L;
    double t;
    int B;
    std::vector<double> rands;
    std::vector<std::int64_t> ints;
    std::vector<LedRun> runs;
  } cases[] = {
      {"chase flash random tail wraps behind the head", 32, 10, 0.04, 255, {0.0}, {},
       {{0, {{204, 0, 0}, RED}}, {7, {{50, 0, 0}, {102, 0, 0}, {153, 0, 0}}}}},
      {"chase flash random L=1 ends on the dimmest", 32, 1, 0.0, 128, {0.5}, {}, {{0, {{0, 25, 25}}}}},
      {"sweep random fills strictly below the sweep", 36, 10, 0.2, 255, {0.5}, {}, {{0, Pixels(4, CYAN)}}},
      {"running random dots wrap", 39, 10, 0.3, 255, {0.0, 0.5, 0.25, 0.75}, {},
       {{2, {CYAN}}, {5, {{127, 255, 0}}}, {8, {{127, 0, 255}, RED}}}},
      {"fireworks bursts by centre, age, hue", 42, 16, 0.0, 255, {0.5, 0.0, 0.99, 0.5}, {2, 5, 12},
       {{5, {{165, 0, 0}}}, {11, {{0, 38, 38}, {0, 78, 78}, {0, 38, 38}}}}},
      {"fireworks below 8 LEDs stays dark", 42, 7, 0.0, 255, {0.99, 0.0, 0.99, 0.0}, {2, 3, 3}, {}},
      {"rain head with two below, cut at 0", 43, 10, 0.0, 255, {0.5, 0.0}, {0, 9},
       {{0, {{120, 60, 30}}}, {7, {{16, 8, 4}, {27, 13, 6}, {40, 20, 10}}}}},
      {"rain L=1 shows the second drop", 43, 1, 0.0, 255, {0.5, 0.0}, {0, 0}, {{0, {{40, 20, 10}}}}},
      {"fire flicker factor then green", 45, 2, 0.0, 128, {0.5, 0.0}, {100, 140}, {{0, {{108, 42, 0}, {89, 49, 0}}}}},
      {"lightning brightness from the second draw", 57, 2, 0.0, 128, {0.1, 0.4}, {}, {{0, {{89, 89, 70}, {89, 89, 70}}}}},
      {"random chase three LEDs wrap", 61, 10, 0.31, 255, {0.5}, {}, {{0, {CYAN, CYAN}}, {9, {CYAN}}}},
  };
  for (const auto& c : cases) {
    RecordingSource rng(c.rands, c.ints);
    Pixels want(static_cast<std::size_t>(c.L), K);
    for (const auto& run : c.runs)
      for (std::size_t k = 0; k < run.colours.size(); ++k) want.at(run.first + k) = run.colours[k];
    // Whole strips are compared, so light outside the listed runs fails too. The log is left to
    // the previous test.
    EXPECT_EQ(pixels_of(render_effect(c.id, c.L, COLOR, c.B, c.t, rng)), want) << c.what;
  }
}

// The four left-seeded renderers leave the shared source where their draws end, so the next
// unseeded draw continues the seeded sequence.
TEST(Effects032To063, LeftSeededRenderersLeaveTheSequenceRunning) {
  // The seed and the number of rand() calls that each renderer makes, repeated by hand on the twin
  // below. They have to agree with the logs expected in RandomRenderersDrawInTheirOrder: id 32 at
  // 0.1 s logs "seed 3" and one "rand", while id 38 seeds and draws nothing.
  struct Case {
    int id;
    double t;
    std::int64_t seed;
    int draws;
  } cases[] = {{32, 0.1, 3, 1}, {36, 1.6, 3, 1}, {38, 2.7, 2, 0}, {61, 7.3, 0, 1}};
  for (const auto& c : cases) {
    // The twin never renders; it only replays the seed and the draws, and so stands where rng
    // should be afterwards.
    Random rng, twin;
    twin.seed(c.seed);
    for (int k = 0; k < c.draws; ++k) twin.rand();
    render_effect(c.id, 10, COLOR, 128, c.t, rng);
    // One more draw from each generator shows whether they stand at the same point. A draw too
    // many in the renderer, or a reseed from entropy at its end, would break the match.
    EXPECT_EQ(unseeded(rng).rand(), twin.rand()) << c.id;
  }
}

// What seeding with the head, the sweep or 0 is for: the hue is a function of that alone.
TEST(Effects032To063, SeededHuesRepeat) {
  // One generator is shared by all the calls on purpose: each render starts from whatever state
  // the previous one left, and the hue must not depend on it.
  Random rng;
  auto frame = [&](int id, double t) { return pixels_of(render_effect(id, 10, COLOR, 255, t, rng)); };
  EXPECT_EQ(frame(32, 0.1), frame(32, 1.1));  // the head back at LED 3 three laps later
  EXPECT_EQ(frame(36, 0.2), frame(36, 2.2));  // same sweep of the 2-s turn
  // A renderer with one fixed hue would pass the equality checks, so two different sweeps of the
  // same turn are required to differ on LED 0.
  EXPECT_NE(frame(36, 0.2).front(), frame(36, 0.7).front());
  // Single LEDs are compared because the lit group stands in different places at the two times;
  // only its colour has to agree.
  EXPECT_EQ(frame(61, 0.1)[3], frame(61, 95.0)[0]);  // heads at LED 3 and LED 0
}

}  // namespace
