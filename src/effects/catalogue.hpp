#pragma once
// The effect-id table: WLED's effect ids 0 to 124, each with its name, whether it takes the
// entry's colour, and its renderer.
#include <optional>
#include <span>
#include <string_view>

#include "effects/renderers.hpp"

namespace velarix::effects {

inline constexpr int EFFECT_COUNT = 125;
// The colour of an entry stored without a readable one.
inline constexpr RgbColor DEFAULT_EFFECT_COLOR{34, 197, 94};
inline constexpr int DEFAULT_EFFECT_BRIGHTNESS = 128;

struct EffectInfo {
  int id;
  std::string_view name;
  bool uses_color;
  Renderer render;  // null while its group has none
};

// All 125 entries, in id order.
std::span<const EffectInfo> catalogue();
// The entry of an id 0-124, or none.
const EffectInfo* effect_info(std::int64_t id);

// One Frame as the render loop draws it: the renderer of the id, or Solid for an id outside
// 0-124. Fails as the renderer fails.
Frame render_effect(std::int64_t id, int L, RgbColor C, int B, double t, RandomSource& rng);

}  // namespace velarix::effects
