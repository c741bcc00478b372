// The games: the cost of one bar Frame (build, colour order, merge with a replica) for 300
// LEDs; what a pass and an update cost with a configuration as large as a game may hold; the pacing of the drop animation as a real UDP receiver sees it; and the status strip's
// frames per second at the receiver, alone and beside a running drop animation.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "games/contador_engine.hpp"
#include "games/engine_core.hpp"
#include "games/frame_builders.hpp"
#include "games/taptap_engine.hpp"
#include "support/loopback.hpp"
#include "support/drivers.hpp"
#include "support/games.hpp"

using namespace velarix;
using namespace velarix::games;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A WLED device with a bar segment of `bar_leds` at LED 0 and a 10-LED status segment at 400.
struct Rig {
  explicit Rig(int bar_leds) {
    std::string state = R"({"on":true,"seg":[{"id":0,"start":0,"stop":)" + std::to_string(bar_leds) +
                        R"(},{"id":1,"start":400,"stop":410}]})";
    device.server().Get("/json/state", [state](const httplib::Request&, httplib::Response& res) {
      res.set_content(state, "application/json");
    });
  }
  std::string url() const { return device.url(); }

  // Arrival times of the datagrams at LED `first_led` for `seconds`, or until `count` came.
  std::vector<SteadyClock::time_point> receive(std::uint32_t first_led, double seconds, std::size_t count = SIZE_MAX) {
    std::vector<SteadyClock::time_point> times;
    auto until = SteadyClock::now() + std::chrono::duration<double>(seconds);
    while (SteadyClock::now() < until && times.size() < count) {
      auto d = receiver.receive_ddp(0.2);
      if (d && d->first_led == first_led) times.push_back(d->at);
    }
    return times;
  }

  test::HttpDevice device;
  test::UdpReceiver receiver;
  test::DdpRedirectPort port{receiver.port()};
  games::GameArbiter arbiter;
};

double ms_between(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void BM_BarFrame300(benchmark::State& state) {
  const Json gradient = {"#22c55e", "#f59e0b", "#ef4444"};
  const Json brightness = 200;
  for (auto _ : state) {
    Frame main = build_ddp_data(300, 150, gradient, brightness, 220);
    Frame replica = build_ddp_data(60, 30, gradient, brightness, 44);
    const FramePart parts[] = {{0, main}, {300, replica}};
    Frame merged = merge_ddp_buffers(360, parts);
    apply_color_order("GRB", merged);
    benchmark::DoNotOptimize(merged.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BarFrame300)->Unit(benchmark::kMicrosecond);

// A configuration as large as a game may hold: the keys a bar reads, a gradient of
// GRADIENT_MAX_COLORS colours and text keys up to GAME_MAX_KEYS keys, about 125 KiB in all.
Json largest_config() {
  Json gradient = Json::array();
  for (std::size_t i = 0; i < GRADIENT_MAX_COLORS; ++i) gradient.push_back(i % 2 ? "#22c55e" : "#ef4444");
  Json config = {{"enabled", true}, {"segmentId", 0},       {"targetDiamonds", 500}, {"brightness", 200},
                 {"gradient", gradient}, {"dropEffect", true}, {"colorOrder", "GRB"},   {"replicateEnabled", false}};
  char key[8];
  for (std::size_t i = config.size(); i < GAME_MAX_KEYS; ++i) {
    std::snprintf(key, sizeof key, "k%03zu", i);
    config[key] = std::string(460, 'x');
  }
  return config;
}

// A port that goes nowhere: no device URL is ever named, so the engine thread never draws.
class NoDevices final : public test::DrawingPort {
 public:
  Json wled_state(const devices::DeviceAddress&) override { return Json::object(); }
  void wled_post_state(const devices::DeviceAddress&, const Json&) override {}
  void ddp_send(const devices::DeviceAddress&, std::int64_t, std::int64_t, std::span<const std::uint8_t>) override {}
  test::FixedArbiter arbiter;
  games::EngineDeps deps() { return test::engine_deps(*this, arbiter); }
};

// What a pass takes under the engine's lock with the largest configuration: the copy of the
// values it draws from.
void BM_PassCopyLargestConfig(benchmark::State& state) {
  NoDevices port;
  EngineCore core(port.deps(), CONTADOR_RULES);
  core.update({{"config", largest_config()}, {"state", {{"currentDiamonds", 120}}}});
  for (auto _ : state) {
    EngineCore::Snapshot copy = core.snapshot(core.bar_keys());
    benchmark::DoNotOptimize(copy.config.size());
  }
}
BENCHMARK(BM_PassCopyLargestConfig)->Unit(benchmark::kMicrosecond);

// A counter update (one state key) with the largest configuration stored.
void BM_UpdateLargestConfig(benchmark::State& state) {
  NoDevices port;
  EngineCore core(port.deps(), CONTADOR_RULES);
  core.update({{"config", largest_config()}});
  std::int64_t count = 0;
  for (auto _ : state) core.update({{"state", {{"currentDiamonds", ++count}}}});
}
BENCHMARK(BM_UpdateLargestConfig)->Unit(benchmark::kMicrosecond);

// An update of 10,000 new keys with the largest configuration stored: refused.
void BM_RefuseTenThousandKeys(benchmark::State& state) {
  NoDevices port;
  EngineCore core(port.deps(), CONTADOR_RULES);
  core.update({{"config", largest_config()}});
  Json many = Json::object();
  for (int i = 0; i < 10'000; ++i) many["n" + std::to_string(i)] = i;
  const Json payload = {{"config", many}};
  for (auto _ : state) {
    try {
      core.update(payload);
      state.SkipWithError("taken");
    } catch (const std::runtime_error&) {
    }
  }
}
BENCHMARK(BM_RefuseTenThousandKeys)->Unit(benchmark::kMicrosecond);

// Gaps between the animation's frames at the receiver against the configured pause.
void BM_DropPacing(benchmark::State& state) {
  const int leds = static_cast<int>(state.range(0));
  // About 2.5 s of animation: every LED of a 10-LED bar, four LEDs of an 80-LED one.
  const int lit = leds <= 20 ? leds : 4;
  std::size_t frames = 0;
  for (int k = 1; k <= lit; ++k) frames += static_cast<std::size_t>(leds - k + 1);
  std::vector<double> gaps;
  for (auto _ : state) {
    Rig rig(leds);
    ContadorEngine engine(test::engine_deps(rig.port, rig.arbiter));
    engine.update({{"deviceUrl", rig.url()},
                   {"config", {{"segmentId", 0}, {"targetDiamonds", leds}, {"dropEffect", true}, {"brightness", 255}}},
                   {"state", {{"currentDiamonds", lit}}}});
    auto times = rig.receive(0, 10, frames + 1);
    engine.stop();
    for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back(ms_between(times[i - 1], times[i]));
    if (times.size() != frames + 1) state.SkipWithError("frames lost");
  }
  if (gaps.empty()) return;
  std::sort(gaps.begin(), gaps.end());
  double median = gaps[gaps.size() / 2];
  double expected = compute_drop_delay(leds) * 1000;
  state.counters["frames"] = static_cast<double>(frames + 1);
  state.counters["expected_ms"] = expected;
  state.counters["median_gap_ms"] = median;
  state.counters["p90_gap_ms"] = gaps[gaps.size() * 9 / 10];
  state.counters["median_excess_ms"] = median - expected;
}
BENCHMARK(BM_DropPacing)->Arg(10)->Arg(80)->ArgName("leds")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Status frames per second at the receiver over 3 s; with_drop runs an 80-LED drop animation
// on the bar meanwhile (2,420 frames at 8 ms, longer than the window).
void BM_StatusFps(benchmark::State& state) {
  const bool with_drop = state.range(0) != 0;
  const double window = 3.0;
  double fps = 0, bar_fps = 0;
  for (auto _ : state) {
    Rig rig(80);
    TaptapEngine engine(test::engine_deps(rig.port, rig.arbiter));
    auto now_ms = static_cast<std::int64_t>(system_clock().now() * 1000);
    engine.update({{"deviceUrl", rig.url()},
                   {"config",
                    {{"segmentId", 0},
                     {"targetLikes", 80},
                     {"dropEffect", with_drop},
                     {"statusAnimation", "pulse"},
                     {"statusSegmentId", 1},
                     {"statusBrightness", 255}}},
                   {"state", {{"currentLikes", 40}, {"lastLikeAt", now_ms + 600'000}}}});
    std::size_t status = 0, bar = 0;
    auto until = SteadyClock::now() + std::chrono::duration<double>(window);
    while (SteadyClock::now() < until) {
      auto d = rig.receiver.receive_ddp(0.2);
      if (!d) continue;
      (d->first_led == 400 ? status : bar)++;
    }
    engine.stop();
    fps = static_cast<double>(status) / window;
    bar_fps = static_cast<double>(bar) / window;
  }
  state.counters["status_fps"] = fps;
  state.counters["bar_fps"] = bar_fps;
}
BENCHMARK(BM_StatusFps)->Arg(0)->Arg(1)->ArgName("with_drop")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
