// Cost of one Frame for every renderer of the catalogue at 300 and 1,000 LEDs.
//   build/bench/effects_bench --benchmark_filter='effect/00'   (ids 0-9), or all of them.
// The time advances by one 50-ms frame per iteration, as the render loop paces a segment.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "effects/catalogue.hpp"

namespace {

using namespace velarix::effects;

void render_frames(benchmark::State& state, const EffectInfo* info) {
  Random rng;
  const int leds = static_cast<int>(state.range(0));
  double t = 12.345;
  for (auto _ : state) {
    try {
      Frame f = info->render(leds, DEFAULT_EFFECT_COLOR, DEFAULT_EFFECT_BRIGHTNESS, t, rng);
      benchmark::DoNotOptimize(f.bytes().data());
    } catch (const RenderError&) {
    }
    t += 0.05;
  }
}

int register_all() {
  for (const auto& info : catalogue()) {
    if (!info.render) continue;
    char name[64];
    std::snprintf(name, sizeof name, "effect/%03d_%.*s", info.id, static_cast<int>(info.name.size()), info.name.data());
    benchmark::RegisterBenchmark(name, render_frames, &info)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);
  }
  return 0;
}

const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
