/*
 * Holds the table of effects and draws a frame by effect id. A fixed list of names and colour
 * flags is joined with the renderers that four group functions supply. The joined table is built
 * once, on first use, and only read afterwards. The full view, the lookup by id and the drawing
 * call all go through it and rely on an entry's index being equal to its id. Drawing replaces an
 * unknown id with entry 0 and hands the caller's random source to the renderer.
 */
#include "effects/catalogue.hpp"

#include <array>

namespace velarix::effects {

namespace {

using Table = std::array<EffectInfo, EFFECT_COUNT>;

// Rows must stay in id order without gaps, because effect_info uses the id as the index: row 40
// has to be the one with id 40. A row too many does not compile, but a missing one does, and
// leaves a zeroed entry with an empty name at the end.
Table build_table() {
  // The null renderers are placeholders that the loop below fills in. The colour flag only
  // describes the effect to readers of the table: render_effect passes the colour on whatever the
  // flag says.
  Table table{{
    {0, "solid", true, nullptr},
    {1, "blink", true, nullptr},
    {2, "breathe", true, nullptr},
    {3, "wipe", true, nullptr},
    {4, "wipe_random", false, nullptr},
    {5, "random_colors", false, nullptr},
    {6, "sweep", true, nullptr},
    {7, "dynamic", false, nullptr},
    {8, "colorloop", false, nullptr},
    {9, "rainbow", false, nullptr},
    {10, "scan", true, nullptr},
    {11, "scan_dual", true, nullptr},
    {12, "fade", true, nullptr},
    {13, "theater_chase", true, nullptr},
    {14, "theater_chase_rainbow", false, nullptr},
    {15, "running_lights", true, nullptr},
    {16, "saw", true, nullptr},
    {17, "twinkle", true, nullptr},
    {18, "dissolve", true, nullptr},
    {19, "dissolve_random", false, nullptr},
    {20, "sparkle", true, nullptr},
    {21, "sparkle_dark", true, nullptr},
    {22, "hyper_sparkle", true, nullptr},
    {23, "strobe", true, nullptr},
    {24, "strobe_rainbow", false, nullptr},
    {25, "multi_strobe", true, nullptr},
    {26, "blink_rainbow", false, nullptr},
    {27, "android", false, nullptr},
    {28, "chase_color", true, nullptr},
    {29, "chase_random", false, nullptr},
    {30, "chase_rainbow", false, nullptr},
    {31, "chase_flash", true, nullptr},
    {32, "chase_flash_random", false, nullptr},
    {33, "rainbow_runner", false, nullptr},
    {34, "colorful", false, nullptr},
    {35, "traffic_light", false, nullptr},
    {36, "sweep_random", false, nullptr},
    {37, "running_color", false, nullptr},
    {38, "aurora", false, nullptr},
    {39, "running_random", false, nullptr},
    {40, "larson_scanner", true, nullptr},
    {41, "comet", true, nullptr},
    {42, "fireworks", false, nullptr},
    {43, "rain", true, nullptr},
    {44, "merry_christmas", false, nullptr},
    {45, "fire_flicker", false, nullptr},
    {46, "gradient", true, nullptr},
    {47, "loading", true, nullptr},
    {48, "police", false, nullptr},
    {49, "police_all", false, nullptr},
    {50, "two_dots", true, nullptr},
    {51, "two_areas", false, nullptr},
    {52, "circus", false, nullptr},
    {53, "halloween", false, nullptr},
    {54, "tricolor_chase", false, nullptr},
    {55, "tricolor_wipe", false, nullptr},
    {56, "tricolor_fade", false, nullptr},
    {57, "lightning", false, nullptr},
    {58, "icu", true, nullptr},
    {59, "multi_comet", false, nullptr},
    {60, "dual_larson_scanner", true, nullptr},
    {61, "random_chase", false, nullptr},
    {62, "oscillate", true, nullptr},
    {63, "pride_2015", false, nullptr},
    {64, "juggle", false, nullptr},
    {65, "palette", false, nullptr},
    {66, "fire_2012", false, nullptr},
    {67, "colorwaves", false, nullptr},
    {68, "bpm", false, nullptr},
    {69, "noise_1", false, nullptr},
    {70, "noise_2", false, nullptr},
    {71, "noise_3", false, nullptr},
    {72, "noise_4", false, nullptr},
    {73, "noise_pal", false, nullptr},
    {74, "colortwinkle", false, nullptr},
    {75, "lake", false, nullptr},
    {76, "meteor", true, nullptr},
    {77, "meteor_smooth", true, nullptr},
    {78, "railway", false, nullptr},
    {79, "ripple", true, nullptr},
    {80, "twinklefox", false, nullptr},
    {81, "twinklecat", false, nullptr},
    {82, "halloween_eyes", false, nullptr},
    {83, "solid_pattern", false, nullptr},
    {84, "solid_pattern_tri", false, nullptr},
    {85, "spots", false, nullptr},
    {86, "spots_fade", false, nullptr},
    {87, "glitter", true, nullptr},
    {88, "candle", false, nullptr},
    {89, "starburst", false, nullptr},
    {90, "exploding_fireworks", false, nullptr},
    {91, "bouncing_balls", false, nullptr},
    {92, "sinelon", true, nullptr},
    {93, "sinelon_dual", false, nullptr},
    {94, "sinelon_rainbow", false, nullptr},
    {95, "popcorn", false, nullptr},
    {96, "drip", true, nullptr},
    {97, "plasma", false, nullptr},
    {98, "percent", true, nullptr},
    {99, "ripple_rainbow", false, nullptr},
    {100, "heartbeat", true, nullptr},
    {101, "pacifica", false, nullptr},
    {102, "candle_multi", false, nullptr},
    {103, "solid_glitter", true, nullptr},
    {104, "sunrise", false, nullptr},
    {105, "phased", false, nullptr},
    {106, "twinkleup", false, nullptr},
    {107, "noisepal", false, nullptr},
    {108, "sinewave", true, nullptr},
    {109, "phased_noise", false, nullptr},
    {110, "flow", false, nullptr},
    {111, "chunchun", false, nullptr},
    {112, "dancing_shadows", false, nullptr},
    {113, "washing_machine", false, nullptr},
    {114, "candy_cane", false, nullptr},
    {115, "blends", false, nullptr},
    {116, "tv_simulator", false, nullptr},
    {117, "dynamic_smooth", false, nullptr},
    {118, "fillnoise8", false, nullptr},
    {119, "noise16_1", false, nullptr},
    {120, "noise16_2", false, nullptr},
    {121, "noise16_3", false, nullptr},
    {122, "noise16_4", false, nullptr},
    {123, "colortwinkles", false, nullptr},
    {124, "lake2", false, nullptr},
  }};
  // Renderers are placed by the id they carry, so the order inside a group does not matter, and if
  // two entries share an id the later one wins. The range test keeps the index inside the array:
  // 124 is stored, 125 is skipped. Only `render` is copied; names and flags stay as listed above.
  // An id that no group supplies keeps its null renderer, which render_effect reports when it is
  // asked to draw it.
  for (auto group : {renderers_000_031(), renderers_032_063(), renderers_064_095(), renderers_096_124()})
    for (const auto& entry : group)
      if (entry.id >= 0 && entry.id < EFFECT_COUNT) table[static_cast<std::size_t>(entry.id)].render = entry.render;
  return table;
}

// The local static is initialised by the first caller while other threads wait, so later reads
// need no lock. Building on first use also avoids depending on the initialisation order of other
// translation units. If the build throws, the next call tries again.
const Table& table() {
  static const Table t = build_table();
  return t;
}

}  // namespace

// A view of the static table, not a copy, so it stays valid after the call and its entries cannot
// be changed through it.
std::span<const EffectInfo> catalogue() { return table(); }

// The range is tested on the full 64-bit value before the cast, since -1 would otherwise become a
// huge index. Id 124 gives the last entry and 125 gives null. The pointer refers to the static
// table, so the caller does not own it.
const EffectInfo* effect_info(std::int64_t id) {
  if (id < 0 || id >= EFFECT_COUNT) return nullptr;
  return &table()[static_cast<std::size_t>(id)];
}

Frame render_effect(std::int64_t id, int L, RgbColor C, int B, double t, RandomSource& rng) {
  const EffectInfo* info = effect_info(id);
  // Id 0 is inside the range, so this second lookup cannot return null and `info` may be
  // dereferenced below.
  if (!info) info = effect_info(0);
  // The text names the entry actually chosen: if id 300 was asked for and entry 0 had no renderer,
  // it would speak of effect 0.
  if (!info->render) throw RenderError("efecto " + std::to_string(info->id) + " sin renderizador");
  return info->render(L, C, B, t, rng);
}

}  // namespace velarix::effects
