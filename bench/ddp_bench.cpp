// Cost of one DDP frame on loopback:
//   BM_DdpSendUdp          one frame through _ddp_send_udp: header, send on the thread's socket
//   BM_SegmentFramePass64  one render pass over 64 segments of 30 LEDs (Rainbow), the state
//                          read answered at once and every frame sent for real: per frame
// A thread drains the receiving socket so the kernel never drops for a full buffer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "devices/ddp.hpp"
#include "effects/effect_commands.hpp"
#include "effects/render_loop.hpp"
#include "support/loopback.hpp"
#include "support/drivers.hpp"
#include "support/games.hpp"

using namespace velarix;

static void BM_DdpSendUdp(benchmark::State& state) {
  const auto leds = static_cast<std::size_t>(state.range(0));
  const bool by_name = state.range(1) != 0;
  test::UdpReceiver rx;
  std::atomic<bool> stop{false};
  std::atomic<long> received{0};
  std::thread drain([&] {
    while (!stop)
      if (rx.receive(0.05)) ++received;
  });
  test::DriversHarness h;
  devices::DdpSender sender(h.log, system_clock());
  std::vector<std::uint8_t> frame(leds * 3, 0x5A);
  const std::string host = by_name ? "localhost" : "127.0.0.1";
  for (auto _ : state) sender.send_udp(host, rx.port(), 0, frame);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size() + 10));
  stop = true;
  drain.join();
  state.counters["received"] = static_cast<double>(received.load());
  h.take_logs();
}
BENCHMARK(BM_DdpSendUdp)
    ->ArgNames({"leds", "by_name"})
    ->Args({300, 0})
    ->Args({1000, 0})
    ->Args({300, 1})
    ->Unit(benchmark::kMicrosecond);

namespace {

// The state read answered at once; frames sent by the real sender to the receiver's port.
class SendingPort final : public test::DrawingPort {
 public:
  explicit SendingPort(int udp_port) : udp_port_(udp_port) {}
  Json wled_state(const devices::DeviceAddress&) override { return state_; }
  void wled_post_state(const devices::DeviceAddress&, const Json&) override {}
  void ddp_send(const devices::DeviceAddress& device, std::int64_t, std::int64_t first_led,
                std::span<const std::uint8_t> d) override {
    sender_.send_udp(device.host(), udp_port_, first_led, d);
  }

 private:
  int udp_port_;
  devices::DdpSender sender_{[](std::string) {}, system_clock()};
  Json state_ = [] {
    Json s = {{"seg", Json::array()}};
    for (int i = 0; i < 64; ++i) s["seg"].push_back({{"id", i}, {"start", i * 30}, {"stop", i * 30 + 30}});
    return s;
  }();
};

}  // namespace

static void BM_SegmentFramePass64(benchmark::State& state) {
  test::UdpReceiver rx;
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    while (!stop) rx.receive(0.05);
  });
  SendingPort port(rx.port());
  test::FixedArbiter held_by_a_game(true);
  effects::EffectDeps effect_deps = test::effect_deps(port, held_by_a_game);
  effects::EffectRegistry registry;
  for (int seg = 0; seg < 64; ++seg)
    effects::_wled_apply_effect(effect_deps, registry, nullptr, Json{{"url", "http://127.0.0.1"}, {"segmentId", seg}, {"effectId", 9}});
  effects::SegmentEntries entries = registry.entries_of("http://127.0.0.1");
  effects::Random rng;
  const devices::DeviceAddress device = devices::device_address("http://127.0.0.1");
  for (auto _ : state) effects::render_device_pass(port, test::no_log(), device, entries, system_clock().now(), rng);
  state.SetItemsProcessed(state.iterations() * 64);
  stop = true;
  drain.join();
}
BENCHMARK(BM_SegmentFramePass64)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
