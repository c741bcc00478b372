#pragma once
// The renderers of the catalogue, one file per group of effect ids. Each group lists its
// renderers by id; the catalogue (catalogue.hpp) puts them in the effect-id table.
#include <cstdint>
#include <span>

#include "effects/kit.hpp"

namespace velarix::effects {

// Every renderer takes the same arguments; those that do not use the colour ignore it, and
// Solid ignores the time.
using Renderer = Frame (*)(int L, RgbColor C, int B, double t, RandomSource& rng);

struct RendererEntry {
  int id;
  Renderer render;
};

std::span<const RendererEntry> renderers_000_031();
std::span<const RendererEntry> renderers_032_063();
std::span<const RendererEntry> renderers_064_095();
std::span<const RendererEntry> renderers_096_124();

}  // namespace velarix::effects
