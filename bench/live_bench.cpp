// The live paths measured at a real UDP receiver (a loopback WLED device on port 4048):
//   effects/fps_one_device      frames per second per segment, 1 device with 3 segments
//                               answering its state reads in 10 ms
//   effects/fps_beside_silent   the same, with a second device that never answers
//   effects/pass_cost_10        the render loop's own cost per device pass with 10 entries
//                               (state read and send answered at once, Solid renderer)
//   games/update_to_frame       a contador_update emitted by the npm server until the final
//                               frame reaches the device: median and p99
//   log/long_segment_id         bytes of log for 100 counter updates whose segmentId is a
//                               1 MiB text (the update line and each pass's error line)
//   log/refusing_device_10      log lines in 10 s of a device that refuses connections,
//                               with 10 local effects on it
//
//   build/bench/live_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "devices/driver_io.hpp"
#include "effects/effect_commands.hpp"
#include "effects/render_loop.hpp"
#include "support/loopback.hpp"
#include "support/peer_server.hpp"
#include "support/app.hpp"
#include "support/app.hpp"
#include "support/drivers.hpp"
#include "support/games.hpp"

using namespace velarix;
using namespace velarix::effects;
using Clock = std::chrono::steady_clock;

namespace {

// The application's drivers, with every device held by a game.
class DriversPort final : public devices::DriverIo {
 public:
  DriversPort() : DriverIo([](std::string) {}, system_clock(), &stop) {}
  test::FixedArbiter held_by_a_game{true};
  StopEvent stop;
};

// Frames per second per segment over `seconds`, by first LED.
std::map<std::uint32_t, double> frames_per_segment(test::FakeWled& device, double seconds) {
  std::map<std::uint32_t, int> count;
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (auto d = device.ddp().receive_ddp(0.1)) ++count[d->first_led];
  }
  std::map<std::uint32_t, double> fps;
  for (auto& [led, n] : count) fps[led] = n / seconds;
  return fps;
}

void effects_fps(benchmark::State& state, bool beside_silent) {
  test::FakeWled device(Json::parse(R"({"seg":[{"id":0,"start":0,"stop":100},{"id":1,"start":100,"stop":200},{"id":2,"start":200,"stop":300}]})"));
  device.http().server().set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  test::HttpDevice silent;
  std::atomic<bool> release{false};
  silent.server().Get("/json/state", [&](const httplib::Request&, httplib::Response& res) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.status = 500;
  });
  DriversPort port;
  EffectRegistry registry;
  for (int seg = 0; seg < 3; ++seg)
    _wled_apply_effect(test::effect_deps(port, port.held_by_a_game), registry, nullptr,
                       Json{{"url", device.url()}, {"segmentId", seg}, {"effectId", 9}});
  if (beside_silent)
    _wled_apply_effect(test::effect_deps(port, port.held_by_a_game), registry, nullptr,
                       Json{{"url", silent.url()}, {"effectId", 9}});
  EffectsLoop loop(port, test::no_log(), system_clock(), registry, port.stop);
  std::map<std::uint32_t, double> fps;
  for (auto _ : state) fps = frames_per_segment(device, 5.0);
  release = true;
  port.stop.set();
  loop.join();
  int k = 0;
  for (auto& [led, f] : fps) state.counters["seg" + std::to_string(k++) + "_fps"] = f;
  // One state read serves the pass: 1 / (0.05 s + 10 ms + renders and sends).
  state.counters["bound_one_read"] = 1.0 / (0.05 + 0.010);
  // One read per entry, all entries in one pass: 1 / (0.05 s + 3 x 10 ms + ...).
  state.counters["bound_read_per_entry"] = 1.0 / (0.05 + 3 * 0.010);
}

// Device interface that answers at once and sends nothing: what remains is the loop's own work.
class InstantPort final : public test::DrawingPort {
 public:
  Json wled_state(const devices::DeviceAddress&) override { return state_; }
  void wled_post_state(const devices::DeviceAddress&, const Json&) override {}
  void ddp_send(const devices::DeviceAddress&, std::int64_t, std::int64_t, std::span<const std::uint8_t> d) override {
    benchmark::DoNotOptimize(d.data());
  }
  test::FixedArbiter held_by_a_game{true};
  Json state_ = [] {
    Json s = {{"seg", Json::array()}};
    for (int i = 0; i < 10; ++i) s["seg"].push_back({{"id", i}, {"start", i * 30}, {"stop", i * 30 + 30}});
    return s;
  }();
};

void BM_PassCost10(benchmark::State& state) {
  InstantPort port;
  EffectRegistry registry;
  for (int seg = 0; seg < 10; ++seg)
    _wled_apply_effect(test::effect_deps(port, port.held_by_a_game), registry, nullptr,
                       Json{{"url", "http://10.0.0.1"}, {"segmentId", seg}, {"effectId", 0}});
  Random rng;
  const devices::DeviceAddress device = devices::device_address("http://10.0.0.1");
  for (auto _ : state) {
    SegmentEntries entries = registry.entries_of("http://10.0.0.1");
    render_device_pass(port, test::no_log(), device, entries, system_clock().now(), rng);
  }
}

void BM_UpdateToFrame(benchmark::State& state) {
  test::FakeWled device(Json::parse(R"({"seg":[{"id":0,"start":0,"stop":30}]})"));
  test::PeerServer peer;
  test::RunningConnector connector(peer.url());
  if (!peer.wait_for_event("register-connector", 1, 20)) state.SkipWithError("no registration");
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i, ++n) {
      int lit = 1 + n % 29;
      while (device.ddp().receive(0.0)) {
      }
      auto t0 = Clock::now();
      peer.emit("connector-command", Json{{"action", "contador_update"}, {"requestId", n}, {"deviceUrl", device.url()},
                                          {"config", {{"segmentId", 0}, {"targetDiamonds", 30}}},
                                          {"state", {{"currentDiamonds", lit}}}});
      // The final frame: `lit` LEDs on, the rest dark.
      for (;;) {
        auto d = device.ddp().receive_ddp(2.0);
        if (!d) break;
        std::size_t on = 0;
        for (std::size_t led = 0; led < 30; ++led) on += (d->data[3 * led] | d->data[3 * led + 1] | d->data[3 * led + 2]) != 0;
        if (on == static_cast<std::size_t>(lit)) {
          ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          break;
        }
      }
    }
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  state.counters["samples"] = static_cast<double>(ms.size());
}

void BM_LogLongSegmentId(benchmark::State& state) {
  test::FakeWled device;
  test::AppHarness h;
  const Json update = {{"deviceUrl", device.url()},
                       {"config", {{"segmentId", std::string(1 << 20, '7')}, {"enabled", true}}},
                       {"state", {{"currentDiamonds", 1}}}};
  std::size_t bytes = 0, lines = 0;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      h.app->contador().update(update);
      for (auto& l : h.take_logs()) bytes += l.size() + 1, ++lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto& l : h.take_logs()) bytes += l.size() + 1, ++lines;
  }
  state.counters["log_bytes"] = static_cast<double>(bytes);
  state.counters["log_lines"] = static_cast<double>(lines);
}

void BM_LogRefusingDevice10(benchmark::State& state) {
  std::atomic<std::size_t> lines{0};
  class CountingPort final : public devices::DriverIo {
   public:
    explicit CountingPort(std::atomic<std::size_t>& n) : DriverIo([&n](std::string) { ++n; }, system_clock(), &stop) {}
    test::FixedArbiter held_by_a_game{true};
    StopEvent stop;
  } port(lines);
  EffectRegistry registry;
  const std::string url = "http://127.0.0.1:" + std::to_string(test::closed_tcp_port());
  for (int seg = 0; seg < 10; ++seg)
    _wled_apply_effect(test::effect_deps(port, port.held_by_a_game), registry, nullptr,
                       Json{{"url", url}, {"segmentId", seg}, {"effectId", 9}});
  lines = 0;
  EffectsLoop loop(port, [&lines](std::string) { ++lines; }, system_clock(), registry, port.stop);
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(10));
  port.stop.set();
  loop.join();
  state.counters["lines_10s"] = static_cast<double>(lines.load());
}

}  // namespace

BENCHMARK(BM_LogLongSegmentId)->Name("log/long_segment_id")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LogRefusingDevice10)->Name("log/refusing_device_10")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(effects_fps, one_device, false)->Name("effects/fps_one_device")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(effects_fps, beside_silent, true)->Name("effects/fps_beside_silent")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PassCost10)->Name("effects/pass_cost_10")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateToFrame)->Name("games/update_to_frame")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
