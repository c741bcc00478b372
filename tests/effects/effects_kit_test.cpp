/*
 * Pins down the primitives that effect renderers build on: hue conversion, frame writes by LED
 * position, and random draws, with a last check on the effect table. Pairs of generators given the
 * same seed act as each other's reference, so the random tests compare sequences and need no
 * hard-coded draws.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "effects/catalogue.hpp"
#include "effects/kit.hpp"

using namespace velarix::effects;
using velarix::RgbColor;

// Negative hues are not wrapped into 0..1, so channels may leave that range. For -0.1, six times
// the hue is -0.6, which truncates to sector 0 with fraction -0.6, and green becomes 1 - 1.6 =
// -0.6.
TEST(EffectsKit, HsvToRgbIncludingNegativeHues) {
  struct Case {
    double h, s, v;
    Rgb01 want;
  } cases[] = {
      {0, 1, 1, {1, 0, 0}},          {1.0 / 3, 1, 1, {0, 1, 0}},   {1.25, 1, 1, {0.5, 1, 0}},
      {0.5, 0, 0.7, {0.7, 0.7, 0.7}}, {-0.1, 1, 1, {1, -0.6, 0}},   {-0.25, 1, 1, {1, 0, 1.5}},
      {1.0, 1, 1, {1, 0, 0}},
  };
  for (const auto& c : cases) {
    Rgb01 got = _hsv_to_rgb(c.h, c.s, c.v);
    EXPECT_NEAR(got.r, c.want.r, 1e-12) << c.h;
    EXPECT_NEAR(got.g, c.want.g, 1e-12) << c.h;
    EXPECT_NEAR(got.b, c.want.b, 1e-12) << c.h;
  }
  EXPECT_THROW(_hsv_to_rgb(std::nan(""), 1, 1), std::exception);
  EXPECT_THROW(_hsv_to_rgb(INFINITY, 1, 1), std::exception);
}

TEST(EffectsKit, FrameWritesWrapNegativePositionsAndRefuseBadValues) {
  Frame f(10);
  f.set(-1, 1.9, 2.2, 255.99);
  EXPECT_EQ(f.at(9), (RgbColor{1, 2, 255}));
  // Raising keeps the larger byte per channel: green goes from 2 to 7, while blue stays 255
  // against 100.
  f.raise(9, 0, 7, 100);
  EXPECT_EQ(f.at(9), (RgbColor{1, 7, 255}));
  f.set(-10, 4, 5, 6);
  EXPECT_EQ(f.at(0), (RgbColor{4, 5, 6}));
  EXPECT_THROW(f.set(-11, 0, 0, 0), RenderError);
  EXPECT_THROW(f.set(10, 0, 0, 0), RenderError);
  EXPECT_THROW(f.set(0, 256, 0, 0), RenderError);
  EXPECT_THROW(f.set(0, -1, 0, 0), RenderError);
  EXPECT_THROW(f.set(0, std::nan(""), 0, 0), RenderError);
  f.set(1, -0.9, 0, 0);  // truncates to 0
  EXPECT_EQ(f.bytes().size(), 30u);
}

TEST(EffectsKit, RandomSourceRepeatsForTheSameSeedAndChecksRanges) {
  Random a, b;
  a.seed(-42);
  b.seed(-42);
  for (int i = 0; i < 100; ++i) {
    double x = a.rand();
    EXPECT_EQ(x, b.rand());
    EXPECT_GE(x, 0.0);
    EXPECT_LT(x, 1.0);
    auto n = a.randint(-3, 3);
    EXPECT_EQ(n, b.randint(-3, 3));
    EXPECT_GE(n, -3);
    EXPECT_LE(n, 3);
  }
  std::set<std::int64_t> seen;
  for (int i = 0; i < 200; ++i) seen.insert(a.randint(0, 4));
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(a.randint(7, 7), 7);
  EXPECT_THROW(a.randint(1, 0), RenderError);
  double u = a.uniform(0.5, 1.0);
  EXPECT_GE(u, 0.5);
  EXPECT_LE(u, 1.0);
}

TEST(EffectsKit, SeededDrawsReseedFromEntropyAfterTheFrame) {
  Random rng, twin;
  twin.seed(9);
  double first = twin.rand();
  {
    // The inner scope matters: the return to entropy happens when this object is destroyed, before
    // the check below.
    SeededDraws draws(rng, 9);
    EXPECT_EQ(draws.rand(), first);
  }
  // After the frame the draws no longer follow seed 9.
  double next_of_seed = twin.rand();
  EXPECT_NE(rng.rand(), next_of_seed);
  // Left seeded: the next unseeded draw continues the sequence.
  left_seeded(rng, 9).rand();
  // The call above consumed the first number of seed 9, so this one must equal the twin's second.
  EXPECT_EQ(unseeded(rng).rand(), next_of_seed);
}

TEST(EffectsCatalogue, TableHoldsEveryIdInOrderWithItsColourUse) {
  auto table = catalogue();
  // Fatal on mismatch, because the loop below indexes the table up to 124.
  ASSERT_EQ(table.size(), 125u);
  int colour_users = 0;
  for (int id = 0; id < 125; ++id) {
    EXPECT_EQ(table[id].id, id);
    colour_users += table[id].uses_color;
  }
  EXPECT_EQ(colour_users, 39);
  EXPECT_EQ(effect_info(0)->name, "solid");
  EXPECT_EQ(effect_info(124)->name, "lake2");
  EXPECT_EQ(effect_info(125), nullptr);
  EXPECT_EQ(effect_info(-1), nullptr);
}
