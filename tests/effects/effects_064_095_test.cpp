/*
 * Checks the effect renderers with ids 64 to 95, each looked up in the catalogue and called with a
 * length, colour, brightness, time and random source. Broad sweeps test which inputs may throw and
 * that zero brightness gives black, while tables compare exact frames and the exact sequence of
 * generator calls. A recording random source makes the tables possible: it logs each call and
 * answers from a script, or passes the call to a real generator. The log can then be replayed on a
 * second generator to find out what state a renderer left behind for the next one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "effects/catalogue.hpp"
#include "effects/kit.hpp"
#include "support/test_support.hpp"

namespace {

using namespace velarix::effects;
using velarix::RgbColor;
using Leds = std::vector<RgbColor>;
using Log = std::vector<std::string>;

constexpr double PI_ = 3.14159265358979323846;
// Black, the value of an LED that nothing has lit; the tables use it as background.
constexpr RgbColor O{0, 0, 0};
// The three channels differ, so a renderer that swapped them or ignored the given colour would
// produce a visibly different frame.
constexpr RgbColor CUSTOM{100, 200, 250};

// Stands in for the shared generator: writes down every call ("seed K", "rand", "randint a b",
// "uniform a b", "entropy") and answers from scripts that repeat, or from a real generator
// when one is given.
class Recorder final : public RandomSource {
 public:
  // With an inner generator the scripts are ignored. The inner pointer is not owned, so that
  // generator must outlive the recorder. With neither script nor inner, rand answers 0.5 and
  // randint its lower bound.
  explicit Recorder(std::vector<double> rands = {}, std::vector<std::int64_t> ints = {}, RandomSource* inner = nullptr)
      : rands_(std::move(rands)), ints_(std::move(ints)), inner_(inner) {}

  // Seeding is logged and forwarded but does not rewind the scripts: the answers after a seed
  // carry on from the current script position.
  void seed(std::int64_t k) override {
    log.push_back("seed " + std::to_string(k));
    if (inner_) inner_->seed(k);
  }
  void seed_from_entropy() override {
    log.push_back("entropy");
    if (inner_) inner_->seed_from_entropy();
  }
  double rand() override {
    log.push_back("rand");
    if (inner_) return inner_->rand();
    // The position wraps by modulo, so a script {0.0, 0.5} answers 0.0, 0.5, 0.0 and so on. The
    // empty check must come first because a modulo by zero is undefined.
    return rands_.empty() ? 0.5 : rands_[next_rand_++ % rands_.size()];
  }
  std::int64_t randint(std::int64_t a, std::int64_t b) override {
    // Logged before the range check, so a draw that throws is still the last entry in the log. The
    // short-segment test depends on this order.
    log.push_back("randint " + std::to_string(a) + " " + std::to_string(b));
    // An empty range throws before either the script or the inner generator is asked, so both
    // modes fail alike. A range with a == b is valid and has one answer.
    if (b < a) throw RenderError("randint con rango vacío");
    if (inner_) return inner_->randint(a, b);
    // The scripted value is returned as it stands, with no check that it lies in [a, b]; the
    // author of a case has to pick values that fit the range.
    return ints_.empty() ? a : ints_[next_int_++ % ints_.size()];
  }
  double uniform(double a, double b) override {
    std::ostringstream line;
    line << "uniform " << a << " " << b;
    log.push_back(line.str());
    return inner_ ? inner_->uniform(a, b) : a;
  }

  Log log;

 private:
  std::vector<double> rands_;
  std::vector<std::int64_t> ints_;
  RandomSource* inner_;
  // Separate positions for the two scripts, so a renderer that alternates rand and randint uses up
  // each list in its own order.
  std::size_t next_rand_ = 0, next_int_ = 0;
};

// Makes the same draws on target that a recorded frame made, so target ends where that frame
// left the generator.
void replay(const Log& log, RandomSource& target) {
  // The returned values are dropped, since only the advance of the generator matters. The bounds
  // of randint are replayed too, because the range can affect how a real generator advances.
  for (const auto& line : log) {
    std::istringstream in(line);
    std::string what;
    in >> what;
    if (what == "seed") {
      std::int64_t k;
      in >> k;
      target.seed(k);
    } else if (what == "rand") {
      target.rand();
    } else if (what == "randint") {
      std::int64_t a, b;
      in >> a >> b;
      target.randint(a, b);
    } else {
      // Catches "entropy", which cannot be reproduced on a second generator, and "uniform", which
      // is not handled here. FAIL returns from this function only, so the calling test goes on
      // after recording the failure.
      FAIL() << "unexpected draw in a left-seeded frame: " << line;
    }
  }
}

Frame render(int id, int L, double t, int B, RgbColor C, RandomSource& rng) {
  const EffectInfo* info = effect_info(id);
  // A missing renderer throws logic_error rather than RenderError, so the sweep's catch clause
  // cannot mistake it for a documented failure.
  if (!info || !info->render) throw std::logic_error("no renderer for id " + std::to_string(id));
  return info->render(L, C, B, t, rng);
}

// Copies the frame into a plain vector, so that whole frames can be compared with the expected
// lists in one assertion.
Leds leds_of(const Frame& f) {
  Leds out;
  for (int i = 0; i < f.leds(); ++i) out.push_back(f.at(i));
  return out;
}

Leds repeat(RgbColor c, int n) { return Leds(static_cast<std::size_t>(n), c); }

// Tells which inputs must throw because a position draw has an empty range. The upper bounds are
// L-4 for 82, L-2 for 85 and L-3 for 86, so L = 3, 1 and 2 each give -1.
bool documented_failure(int id, int L, double t) {
  switch (id) {
    // Id 82 draws nothing in every fourth half-second, so no length fails there. At t = 1.5 the
    // slot is 3, which is dark; at t = -0.5 it is -1, which mod wraps to 3, dark as well. At t =
    // -1.0 it is -2, which wraps to 2, so a short segment fails.
    case 82: return L <= 3 && mod(trunc_i(t * 2), std::int64_t{4}) != 3;
    case 85: return L == 1;
    case 86: return L <= 2;
    default: return false;
  }
}

const std::vector<int>& group_ids() {
  static const std::vector<int> ids = [] {
    std::vector<int> v;
    for (int id = 64; id <= 95; ++id) v.push_back(id);
    return v;
  }();
  return ids;
}

const std::vector<double>& sweep_times() {
  static const std::vector<double> times = [] {
    // Negative times exercise truncation and wrapping before the start, values such as 0.999 and
    // 1.999999 sit just under a whole second, and the large ones stand for an hour and a day of
    // running. The loop then adds 0 to 4 seconds in steps of 0.05.
    std::vector<double> v{-7.31, -1.0, -0.5, -0.26, -0.05, 1e-9, 0.999, 1.5, 1.999999, 12.345, 3600.017, 86400.5};
    for (int k = 0; k <= 80; ++k) v.push_back(k * 0.05);
    return v;
  }();
  return times;
}

const std::vector<int>& sweep_lengths() {
  static const std::vector<int> lengths = [] {
    std::vector<int> v;
    // Every length up to 40 is included because the layouts change at small sizes: the frame cases
    // show changes at 4, 16 and 18 LEDs, among others.
    for (int L = 1; L <= 40; ++L) v.push_back(L);
    for (int L : {59, 60, 61, 299, 300, 1000}) v.push_back(L);
    return v;
  }();
  return lengths;
}

TEST(Effects064To095, FailOnlyWhereADrawHasNoRoomAndOtherwiseStayInsideTheFrame) {
  // Full brightness and extreme colours put every channel at its ceiling, so a byte that
  // overshoots 255 or a position past the segment shows up here.
  Random rng;
  // The generator is shared by the whole sweep, so a renderer that does not seed starts from
  // whatever state the frame before it left.
  for (int id : group_ids()) {
    ASSERT_NE(effect_info(id)->render, nullptr) << id;
    for (RgbColor C : {RgbColor{255, 255, 255}, DEFAULT_EFFECT_COLOR})
      for (int L : sweep_lengths())
        for (double t : sweep_times()) {
          // Worked out before the call so that both outcomes are checked: a frame where a failure
          // was due is an error, and so is a RenderError where none was due. Any other exception
          // type escapes and fails the test.
          bool fails = documented_failure(id, L, t);
          try {
            Frame f = render(id, L, t, 255, C, rng);
            EXPECT_FALSE(fails) << "id " << id << " L " << L << " t " << t << " should fail";
            EXPECT_EQ(f.bytes().size(), 3u * L);
          } catch (const RenderError& e) {
            EXPECT_TRUE(fails) << "id " << id << " L " << L << " t " << t << ": " << e.what();
          }
        }
  }
}

TEST(Effects064To095, ZeroBrightnessIsBlack) {
  Random rng;
  for (int id : group_ids())
    for (int L : sweep_lengths())
      for (double t : sweep_times()) {
        // These inputs throw before there is a frame to inspect; the sweep above already covers
        // them.
        if (documented_failure(id, L, t)) continue;
        Frame f = render(id, L, t, 0, RgbColor{255, 255, 255}, rng);
        for (auto byte : f.bytes()) ASSERT_EQ(byte, 0) << "id " << id << " L " << L << " t " << t;
      }
}

// Frames at chosen instants. Renderers that draw get the scripted answers of a Recorder:
// rand() repeats `rands`, randint repeats `ints` (or answers its lower bound).
struct FrameCase {
  const char* what;
  int id, L;
  // Seconds; negative values are allowed and stand for times before the start.
  double t;
  int B;
  RgbColor C;
  std::vector<double> rands;
  // Used in call order across the frame. In the candle case rand answers 0.5 and randint answers
  // 120, then 7, giving {127, 60, 3}: 255, 120 and 7, each halved and truncated.
  std::vector<std::int64_t> ints;
  // One colour per LED from index 0, so the list must have exactly L entries to match.
  Leds want;
};

TEST(Effects064To095, FramesAtChosenInstants) {
  const RgbColor DEF = DEFAULT_EFFECT_COLOR;
  // The palette entries at B = 128.
  const RgbColor P[8] = {{128, 0, 0}, {128, 63, 0}, {128, 128, 0}, {0, 128, 0},
                         {0, 128, 128}, {0, 0, 128}, {63, 0, 128}, {128, 0, 128}};
  // A full channel of 255 becomes 128 at B = 128, hence the value that recurs in these colours.
  const RgbColor r{128, 0, 0}, g{0, 128, 0}, b{0, 0, 128};
  const RgbColor bright{128, 0, 0}, dim{10, 0, 0};
  const RgbColor glow{2, 1, 0}, glitter_bg{8, 49, 23}, white{128, 128, 128};

  // Takes the base by value and returns the changed copy, so a case lists only the LEDs that
  // differ from the background. Indexes are not checked and must be below the base's size; a
  // repeated index keeps its last colour.
  auto with = [](Leds base, std::initializer_list<std::pair<int, RgbColor>> lit) {
    for (auto [i, c] : lit) base[static_cast<std::size_t>(i)] = c;
    return base;
  };

  // Expected bytes are truncated, not rounded. For the starburst at t = 0 on 10 LEDs the centre is
  // 5 and brightness falls by a third per LED: 255, 170, 85, 0. On 9 LEDs the centre is 4.5, so
  // the nearest LEDs are half a step away: 255 * (1 - 0.5/3) = 212.5 gives 212, then 127 and 42.
  // Sinelon squares its falloff instead: 255 * (2/3)^2 gives 113 and 255 * (1/3)^2 gives 28.
  const std::vector<FrameCase> cases = {
      {"juggle: dots at 5, 0, 5, 0", 64, 10, 0.0, 128, DEF, {}, {},
       {{64, 128, 128}, {44, 89, 89}, {25, 51, 51}, {51, 51, 51}, {89, 89, 89},
        {128, 128, 128}, {89, 89, 89}, {51, 51, 51}, {25, 51, 51}, {44, 89, 89}}},
      {"juggle: one LED keeps the largest byte", 64, 1, 0.0, 128, DEF, {}, {}, {{128, 128, 128}}},

      {"palette at t=0", 65, 8, 0.0, 128, DEF, {}, {}, {P[0], P[1], P[2], P[3], P[4], P[5], P[6], P[7]}},
      {"palette a step later", 65, 8, 0.1, 128, DEF, {}, {}, {P[1], P[2], P[3], P[4], P[5], P[6], P[7], P[0]}},
      {"palette before the start", 65, 8, -0.1, 128, DEF, {}, {}, {P[7], P[0], P[1], P[2], P[3], P[4], P[5], P[6]}},
      {"palette skips entries on 3 LEDs", 65, 3, 0.0, 128, DEF, {}, {}, {P[0], P[2], P[5]}},

      {"fire: one LED has the full heat", 66, 1, PI_ / 4, 255, DEF, {0.99}, {}, {{255, 201, 3}}},
      {"fire: heat falls along the segment", 66, 3, PI_ / 4, 255, DEF, {0.99}, {},
       {{255, 201, 3}, {255, 56, 0}, {178, 0, 0}}},
      {"fire: second band", 66, 1, 0.0, 255, DEF, {0.5}, {}, {{180, 0, 0}}},

      {"colorwaves", 67, 4, 0.3, 128, DEF, {}, {}, {{100, 91, 0}, {27, 35, 127}, {99, 92, 0}, {28, 35, 127}}},
      {"bpm at t=0", 68, 2, 0.0, 128, DEF, {}, {}, repeat({32, 0, 0}, 2)},
      {"bpm", 68, 3, 0.1, 128, DEF, {}, {}, repeat({97, 121, 0}, 3)},
      {"noise 1", 69, 4, 0.7, 128, DEF, {}, {}, {{57, 0, 128}, {0, 113, 128}, {128, 0, 52}, {128, 80, 0}}},
      {"noise 2", 70, 4, 0.7, 128, DEF, {}, {}, {{128, 25, 53}, {46, 128, 25}, {128, 52, 25}, {46, 25, 128}}},
      {"noise 3", 71, 4, 0.7, 128, DEF, {}, {}, {{40, 0, 78}, {6, 16, 0}, {42, 0, 78}, {6, 16, 0}}},
      {"noise 4", 72, 4, 0.7, 128, DEF, {}, {}, {{12, 90, 128}, {12, 128, 119}, {12, 59, 128}, {12, 128, 32}}},
      {"noise pal", 73, 4, 0.7, 128, DEF, {}, {}, {{128, 0, 0}, {128, 0, 0}, {128, 100, 0}, {128, 100, 0}}},

      {"colortwinkle: lit below 0.3 only", 74, 3, 0.0, 255, DEF, {0.29, 0.0, 0.5, 0.3, 0.2, 0.5, 0.99}, {},
       {{178, 0, 0}, O, {0, 253, 253}}},

      {"lake", 75, 4, 0.7, 128, DEF, {}, {}, {{4, 35, 59}, {1, 9, 16}, {8, 67, 114}, {5, 38, 65}}},

      {"meteor at t=0: the head alone", 76, 16, 0.0, 255, CUSTOM, {}, {}, with(repeat(O, 16), {{0, CUSTOM}})},
      {"meteor: tail behind the head", 76, 16, 0.11, 255, CUSTOM, {}, {},
       with(repeat(O, 16), {{4, {25, 50, 62}}, {5, CUSTOM}})},
      {"meteor on one LED", 76, 1, 0.37, 255, CUSTOM, {}, {}, {CUSTOM}},
      {"meteor smooth at t=0", 77, 16, 0.0, 255, CUSTOM, {}, {}, with(repeat(O, 16), {{0, CUSTOM}})},
      {"meteor smooth: ten-LED tail", 77, 30, 0.2, 128, DEF, {}, {},
       with(repeat(O, 30), {{6, {1, 6, 3}}, {7, {1, 8, 4}}, {8, {2, 12, 5}}, {9, {2, 16, 7}}, {10, {3, 22, 10}},
                            {11, {5, 29, 14}}, {12, {6, 40, 19}}, {13, {9, 54, 25}}, {14, {12, 73, 34}},
                            {15, {17, 98, 47}}})},
      {"meteor smooth on one LED", 77, 1, 0.37, 128, DEF, {}, {}, {{17, 98, 47}}},

      {"railway: even LEDs bright at t=0", 78, 6, 0.0, 128, DEF, {}, {}, {bright, dim, bright, dim, bright, dim}},
      {"railway: swapped after 0.5 s", 78, 6, 0.5, 128, DEF, {}, {}, {dim, bright, dim, bright, dim, bright}},
      {"railway: swapped half a second before the start", 78, 6, -0.5, 128, DEF, {}, {},
       {dim, bright, dim, bright, dim, bright}},
      {"railway: groups of two from 16 LEDs", 78, 16, 0.0, 128, DEF, {}, {},
       {bright, bright, dim, dim, bright, bright, dim, dim, bright, bright, dim, dim, bright, bright, dim, dim}},

      {"ripple at t=0: within 5 of the centre", 79, 10, 0.0, 255, CUSTOM, {}, {},
       {O, {19, 39, 49}, {40, 80, 100}, {60, 120, 150}, {80, 160, 200}, CUSTOM, {80, 160, 200}, {60, 120, 150},
        {40, 80, 100}, {19, 39, 49}}},
      {"ripple: odd length, centre between two LEDs", 79, 9, 0.0, 255, CUSTOM, {}, {},
       {{9, 19, 24}, {30, 60, 75}, {50, 100, 125}, {70, 140, 175}, {90, 180, 225}, {90, 180, 225}, {70, 140, 175},
        {50, 100, 125}, {30, 60, 75}}},
      {"ripple: the ring has grown", 79, 9, 0.1, 255, CUSTOM, {}, {},
       {{46, 92, 114}, {66, 132, 165}, {86, 172, 215}, {94, 188, 235}, {74, 148, 185}, {74, 148, 185}, {94, 188, 235},
        {86, 172, 215}, {66, 132, 165}}},

      {"twinklefox: glow, and a twinkle darker than it", 80, 12, 0.05, 128, DEF, {}, {5, 5},
       with(repeat(glow, 12), {{5, O}})},
      {"twinklefox: two twinkles", 80, 12, 1.0, 128, DEF, {}, {3, 9},
       with(repeat(glow, 12), {{3, {124, 97, 48}}, {9, {26, 20, 10}}})},
      {"twinklecat: a later twinkle overwrites", 81, 12, 0.0, 255, DEF, {0.0, 0.5, 0.0}, {2, 2, 7},
       with(repeat(O, 12), {{2, {0, 202, 202}}, {7, {202, 0, 0}}})},

      {"halloween eyes: one pair on 4 LEDs", 82, 4, 0.0, 128, DEF, {}, {}, {bright, O, O, bright}},
      {"halloween eyes: two pairs", 82, 20, 0.2, 128, DEF, {}, {5, 16},
       with(repeat(O, 20), {{5, bright}, {8, bright}, {16, bright}, {19, bright}})},
      {"halloween eyes: dark phase", 82, 20, 1.5, 128, DEF, {}, {}, repeat(O, 20)},
      {"halloween eyes: dark phase even where a lit one fails", 82, 3, 3.7, 128, DEF, {}, {}, repeat(O, 3)},

      {"solid pattern: one LED each up to 17", 83, 17, 5.0, 128, DEF, {}, {},
       {r, g, b, r, g, b, r, g, b, r, g, b, r, g, b, r, g}},
      {"solid pattern: two LEDs each from 18", 83, 18, 0.0, 128, DEF, {}, {},
       {r, r, g, g, b, b, r, r, g, g, b, b, r, r, g, g, b, b}},
      {"solid pattern tri on 1 LED", 84, 1, 0.0, 128, DEF, {}, {}, {b}},
      {"solid pattern tri on 2 LEDs", 84, 2, 3.0, 128, DEF, {}, {}, {b, b}},
      {"solid pattern tri on 4 LEDs", 84, 4, 0.0, 128, DEF, {}, {}, {r, g, b, b}},
      {"solid pattern tri on 7 LEDs", 84, 7, 0.0, 128, DEF, {}, {}, {r, r, g, g, b, b, b}},

      {"spots: one spot covers 2 LEDs", 85, 2, 0.0, 128, DEF, {0.0}, {}, {r, r}},
      {"spots fade: first LED black", 86, 3, 0.0, 255, DEF, {0.0}, {}, {O, {170, 0, 0}, {170, 0, 0}}},

      {"glitter on the default colour", 87, 24, 0.0, 128, DEF, {}, {3, 20},
       with(repeat(glitter_bg, 24), {{3, white}, {20, white}})},

      {"candle: green and blue from their own draws", 88, 1, 0.0, 255, DEF, {0.5}, {120, 7}, {{127, 60, 3}}},

      {"starburst at t=0: ring of radius 0", 89, 10, 0.0, 255, DEF, {0.0}, {},
       with(repeat(O, 10), {{3, {85, 0, 0}}, {4, {170, 0, 0}}, {5, {255, 0, 0}}, {6, {170, 0, 0}}, {7, {85, 0, 0}}})},
      {"starburst: odd length", 89, 9, 0.0, 255, DEF, {0.0}, {},
       with(repeat(O, 9), {{2, {42, 0, 0}}, {3, {127, 0, 0}}, {4, {212, 0, 0}}, {5, {212, 0, 0}}, {6, {127, 0, 0}},
                           {7, {42, 0, 0}}})},
      {"starburst halfway out", 89, 10, 0.5, 255, DEF, {0.0}, {},
       {{27, 0, 0}, {82, 0, 0}, {138, 0, 0}, {138, 0, 0}, {82, 0, 0}, {27, 0, 0}, {82, 0, 0}, {138, 0, 0}, {138, 0, 0},
        {82, 0, 0}}},
      {"starburst: dark second", 89, 10, 1.0, 255, DEF, {0.0}, {}, repeat(O, 10)},

      {"exploding fireworks: later burst raises", 90, 20, 0.0, 255, DEF, {0.5, 0.0, 0.25, 0.5}, {5, 6},
       with(repeat(O, 20), {{4, {76, 0, 0}}, {5, {153, 0, 0}}, {6, {76, 204, 204}}})},
      {"exploding fireworks: no radius below 5 LEDs", 90, 4, 0.0, 255, DEF, {0.99}, {}, repeat(O, 4)},

      {"bouncing balls at t=0", 91, 10, 0.0, 128, DEF, {}, {},
       {{0, 0, 128}, {0, 0, 89}, {0, 0, 51}, O, O, O, O, {0, 128, 0}, {0, 89, 0}, {128, 51, 0}}},
      {"bouncing balls on one LED", 91, 1, 0.0, 128, DEF, {}, {}, {{128, 128, 128}}},

      {"sinelon at t=0", 92, 10, 0.0, 255, CUSTOM, {}, {},
       {O, O, O, {11, 22, 27}, {44, 88, 111}, CUSTOM, {44, 88, 111}, {11, 22, 27}, O, O}},
      {"sinelon: the tail wraps round the ends", 92, 10, PI_, 255, CUSTOM, {}, {},
       {CUSTOM, {44, 88, 111}, {11, 22, 27}, O, O, O, O, O, {11, 22, 27}, {44, 88, 111}}},
      {"sinelon dual at t=0: the cyan dot at L acts as 0", 93, 10, 0.0, 255, DEF, {}, {},
       {{0, 255, 255}, {0, 113, 113}, {0, 28, 28}, {28, 0, 0}, {113, 0, 0}, {255, 0, 0}, {113, 0, 0}, {28, 0, 0},
        {0, 28, 28}, {0, 113, 113}}},
      {"sinelon rainbow at t=0", 94, 10, 0.0, 255, DEF, {}, {},
       {O, O, O, {28, 0, 0}, {113, 0, 0}, {255, 0, 0}, {113, 0, 0}, {28, 0, 0}, O, O}},
      {"sinelon rainbow later", 94, 10, 2.0, 255, DEF, {}, {},
       {O, O, O, {0, 11, 28}, {0, 45, 113}, {0, 102, 255}, {0, 45, 113}, {0, 11, 28}, O, O}},

      {"popcorn: a later kernel overwrites", 95, 45, 0.0, 255, DEF, {0.0, 0.0, 0.5, 0.5, 0.0, 0.98}, {0, 0, 44},
       with(repeat(O, 45), {{0, {0, 191, 191}}, {44, {252, 0, 0}}})},
  };
  for (const auto& c : cases) {
    // A new recorder per case starts both scripts at their first entry, so cases do not depend on
    // their order.
    Recorder rec(c.rands, c.ints);
    Leds got = leds_of(render(c.id, c.L, c.t, c.B, c.C, rec));
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// How many draws each renderer makes, of what range, in which order; where it seeds and whether
// it gives the generator back to entropy.
struct DrawCase {
  int id, L;
  double t;
  // Answers for rand; randint has no script here and returns its lower bound. An empty list makes
  // rand answer 0.5, which matters where a draw decides whether more draws follow.
  std::vector<double> rands;
  Log want;
};

// Repeats a group of calls in order, for renderers that make the same draws once per LED or per
// spot.
Log times(int n, const Log& each) {
  Log out;
  for (int k = 0; k < n; ++k) out.insert(out.end(), each.begin(), each.end());
  return out;
}

Log concat(std::initializer_list<Log> parts) {
  Log out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Effects064To095, DrawsInNumberOrderAndSeed) {
  // Two cases at different lengths show how the number of draws grows: id 81 makes 3 pairs on 12
  // LEDs and 10 on 40. Negative times show that seeds truncate towards zero: for id 69, t = -0.9
  // gives -1.8 and so seed -1, not -2. For id 74, a first draw of 0.29 leads to two more for that
  // LED while 0.3 leads to none, so the script of seven answers covers three LEDs exactly.
  const std::vector<DrawCase> cases = {
      {66, 3, 5.0, {}, {"rand", "rand", "rand"}},
      {69, 5, 1.7, {}, {"seed 3"}},
      {69, 5, -0.9, {}, {"seed -1"}},
      {71, 5, 1.7, {}, {"seed 5"}},
      {74, 3, 0.5, {0.29, 0.0, 0.5, 0.3, 0.2, 0.5, 0.99}, concat({{"seed 6"}, times(7, {"rand"}), {"entropy"}})},
      {74, 3, 0.5, {0.5}, {"seed 6", "rand", "rand", "rand", "entropy"}},
      {80, 12, 1.0, {}, {"seed 3", "randint 0 11", "randint 0 11"}},
      {80, 30, 1.0, {}, concat({{"seed 3"}, times(5, {"randint 0 29"})})},
      {81, 12, 0.5, {}, concat({{"seed 4"}, times(3, {"randint 0 11", "rand"})})},
      {81, 40, 0.5, {}, concat({{"seed 4"}, times(10, {"randint 0 39", "rand"})})},
      {82, 20, 0.0, {}, {"seed 42", "randint 0 16", "randint 0 16"}},
      {82, 20, -1.0, {}, {"seed 42", "randint 0 16", "randint 0 16"}},
      {82, 20, 1.5, {}, {}},
      {82, 20, -0.5, {}, {}},
      {85, 24, 1.2, {}, concat({{"seed 2"}, times(6, {"randint 0 22", "rand"})})},
      {85, 2, 1.2, {}, {"seed 2", "randint 0 0", "rand"}},
      {86, 30, 2.5, {}, concat({{"seed 2"}, times(5, {"randint 0 27", "rand"})})},
      {86, 3, 2.5, {}, {"seed 2", "randint 0 0", "rand"}},
      {87, 24, 0.1, {}, {"seed 2", "randint 0 23", "randint 0 23", "entropy"}},
      {88, 2, 0.1, {}, concat({{"seed 4"}, times(2, {"rand", "randint 100 150", "randint 0 30"}), {"entropy"}})},
      {89, 10, 3.5, {}, {"seed 1", "rand", "entropy"}},
      {89, 10, 0.2, {}, {"seed 0", "rand", "entropy"}},
      {90, 20, 1.0, {}, concat({{"seed 3"}, times(2, {"randint 0 19", "rand", "rand"}), {"entropy"}})},
      {95, 45, 0.25, {}, concat({{"seed 2"}, times(3, {"randint 0 44", "rand", "rand"}), {"entropy"}})},
      {95, 60, 0.25, {}, concat({{"seed 2"}, times(4, {"randint 0 59", "rand", "rand"}), {"entropy"}})},
  };
  for (const auto& c : cases) {
    Recorder rec(c.rands);
    render(c.id, c.L, c.t, 128, DEFAULT_EFFECT_COLOR, rec);
    // Compares the whole log, so an extra draw, a changed range, a swapped order or a missing
    // return to entropy fails the case.
    EXPECT_EQ(rec.log, c.want) << "id " << c.id << " L " << c.L << " t " << c.t;
  }
  // Ids that may touch the generator, including 69 and 71, which seed it without drawing. A
  // renderer that starts to seed or draw has to be added here and given a case above.
  const std::set<int> drawing = {66, 69, 71, 74, 80, 81, 82, 85, 86, 87, 88, 89, 90, 95};
  for (int id : group_ids()) {
    if (drawing.count(id)) continue;
    Recorder rec;
    render(id, 30, 2.7, 128, DEFAULT_EFFECT_COLOR, rec);
    EXPECT_TRUE(rec.log.empty()) << "id " << id << " touched the generator";
  }
}

TEST(Effects064To095, ShortSegmentsFailOnTheEmptyDraw) {
  struct Case {
    int id, L;
    double t;
    // The last entry is the draw that threw. For id 82 on 3 LEDs the upper bound is 3 - 4 = -1,
    // and the seed has already been set by then.
    Log log_before_failure;
  } cases[] = {
      {82, 3, 0.0, {"seed 42", "randint 0 -1"}},
      {82, 1, 1.0, {"seed 42", "randint 0 -3"}},
      {85, 1, 0.0, {"seed 0", "randint 0 -1"}},
      {86, 2, 0.0, {"seed 0", "randint 0 -1"}},
      {86, 1, 4.0, {"seed 4", "randint 0 -2"}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    EXPECT_THROW(render(c.id, c.L, c.t, 128, DEFAULT_EFFECT_COLOR, rec), RenderError) << c.id;
    EXPECT_EQ(rec.log, c.log_before_failure) << c.id;
  }
}

TEST(Effects064To095, LeftSeededRenderersHandTheirSequenceOn) {
  struct Case {
    int id, L;
    // Times are chosen so that each renderer touches the generator; id 82 at 0.2 is in a lit
    // phase, whereas a dark one would leave the log empty.
    double t;
  } cases[] = {{69, 7, 1.7}, {71, 7, 1.7}, {80, 30, 0.4}, {81, 30, 0.4}, {82, 30, 0.2}, {85, 30, 0.7}, {86, 30, 3.2}};
  for (const auto& c : cases) {
    Random real, twin;
    // Passes every call through to the real generator while logging it, so the frame is drawn from
    // genuine values and the log is still there to replay.
    Recorder rec({}, {}, &real);
    render(c.id, c.L, c.t, 128, DEFAULT_EFFECT_COLOR, rec);
    ASSERT_FALSE(rec.log.empty()) << c.id;
    // rfind with position 0 is a prefix test. The frame must seed before anything else, because
    // the two generators share no known starting state; only the replayed seed brings the twin
    // into step.
    EXPECT_EQ(rec.log.front().rfind("seed ", 0), 0u) << c.id;
    replay(rec.log, twin);
    // The next unseeded draw, by whichever renderer makes it, continues the same sequence.
    EXPECT_EQ(unseeded(real).rand(), twin.rand()) << c.id;
  }

  // Fire 2012 seeds nothing, so after Spots its flicker follows Spots' seed.
  Random real, twin;
  Recorder rec({}, {}, &real);
  // Spots at t = 1.2 seeds with 2 and then makes its draws on the real generator; the replay
  // brings the twin to the same point.
  render(85, 24, 1.2, 128, DEFAULT_EFFECT_COLOR, rec);
  replay(rec.log, twin);
  // Each side has its own generator, so the order in which the two frames are rendered does not
  // matter. Nine LEDs take nine draws, which compares a longer stretch of the sequence than a
  // single value would.
  EXPECT_EQ(leds_of(render(66, 9, 1.2, 255, DEFAULT_EFFECT_COLOR, real)),
            leds_of(render(66, 9, 1.2, 255, DEFAULT_EFFECT_COLOR, twin)));
}

TEST(Effects064To095, SeededFramesRepeatWithinTheirSlotAndHalloweenEyesStayPut) {
  // One generator can serve every frame here because both renderers seed it first, so the state
  // left by earlier frames has no effect. Times 3.01 and 3.09 both truncate to seed 30.
  Random rng;
  // Same seed slot, same frame: popcorn is seeded with trunc(t*10).
  EXPECT_EQ(leds_of(render(95, 60, 3.01, 128, DEFAULT_EFFECT_COLOR, rng)),
            leds_of(render(95, 60, 3.09, 128, DEFAULT_EFFECT_COLOR, rng)));
  // A constant seed: the eyes of every lit frame sit in the same places.
  Leds first = leds_of(render(82, 50, 0.0, 128, DEFAULT_EFFECT_COLOR, rng));
  // All of these fall in lit phases: 9.4 gives half-second slot 18, which is 2 modulo 4, and
  // 1234.2 gives 2468, which is 0. A time in slot 3, such as 1.5, would give a black frame and
  // fail.
  for (double t : {0.3, 1.2, 2.0, 9.4, 1234.2})
    EXPECT_EQ(leds_of(render(82, 50, t, 128, DEFAULT_EFFECT_COLOR, rng)), first) << t;
}

}  // namespace
