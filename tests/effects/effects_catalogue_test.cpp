// The whole catalogue held to its contract: every id renders a Frame of exactly 3·L bytes for
// every length and time, except at the few lengths where an effect cannot draw, and there it
// fails; zero brightness is black.
#include <gtest/gtest.h>

#include <cmath>

#include "effects/catalogue.hpp"

using namespace velarix::effects;
using velarix::RgbColor;

namespace {

// Where a Frame must fail, and only there.
bool must_fail(int id, int L, double t) {
  switch (id) {
    case 10:
    case 11: return L == 2;  // Scan, Scan dual: the eye's travel is 0
    case 27: return L == 1;  // Android
    case 40:
    case 60: return L == 3;  // Larson scanner, Dual larson scanner
    case 82: {               // Halloween eyes: no room for a pair, outside the dark half second
      double cy = velarix::num::fmod_floor(std::trunc(t * 2), 4.0);
      return L <= 3 && cy != 3;
    }
    case 85: return L == 1;  // Spots
    case 86: return L <= 2;  // Spots fade
    default: return false;
  }
}

const double TIMES[] = {0.0, 1.0, 2.0, 3.0, 0.05, 0.37, 1.5, 2.75, 7.3, 59.95, 3600.0, 86400.123,
                        -0.05, -1.0, -2.5, -3.7, -60.0};

}  // namespace

TEST(EffectsCatalogue, EveryRendererDrawsEveryLengthAndTimeOrFailsExactlyWhereItMust) {
  Random rng;
  const RgbColor colours[] = {DEFAULT_EFFECT_COLOR, {255, 255, 255}, {0, 0, 0}};
  int unexpected = 0;
  for (const auto& info : catalogue()) {
    ASSERT_NE(info.render, nullptr) << info.id;
    for (int L = 1; L <= 64; ++L) {
      for (double t : TIMES) {
        for (const RgbColor& c : colours) {
          for (int B : {128, 255}) {
            bool failed = false;
            std::string why;
            try {
              Frame f = info.render(L, c, B, t, rng);
              if (f.bytes().size() != static_cast<std::size_t>(3 * L)) {
                ADD_FAILURE() << info.id << " " << info.name << " L=" << L << " t=" << t << ": " << f.bytes().size() << " bytes";
                ++unexpected;
              }
            } catch (const std::exception& e) {
              failed = true;
              why = e.what();
            }
            if (failed != must_fail(info.id, L, t) && ++unexpected < 20)
              ADD_FAILURE() << info.id << " " << info.name << " L=" << L << " t=" << t << " B=" << B
                            << (failed ? " failed: " + why : " did not fail");
          }
        }
      }
    }
  }
  EXPECT_EQ(unexpected, 0);
}

TEST(EffectsCatalogue, ZeroBrightnessIsBlackForEveryId) {
  Random rng;
  for (const auto& info : catalogue()) {
    for (int L : {1, 2, 3, 4, 7, 16, 60, 300}) {
      for (double t : TIMES) {
        if (must_fail(info.id, L, t)) continue;
        Frame f = info.render(L, {255, 255, 255}, 0, t, rng);
        for (auto b : f.bytes()) ASSERT_EQ(b, 0) << info.id << " " << info.name << " L=" << L << " t=" << t;
      }
    }
  }
}

TEST(EffectsCatalogue, IdsOutsideTheTableDrawSolid) {
  Random rng;
  for (std::int64_t id : {-1LL, 125LL, 200LL, 1LL << 40}) {
    Frame f = render_effect(id, 3, {10, 20, 30}, 255, 5.0, rng);
    EXPECT_EQ(std::vector<std::uint8_t>(f.bytes().begin(), f.bytes().end()),
              (std::vector<std::uint8_t>{10, 20, 30, 10, 20, 30, 10, 20, 30}));
  }
}
