// Cost of one DDP frame through _ddp_send_udp on loopback: header, socket, send, close.
// A thread drains the receiving socket so the kernel never drops for a full buffer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "support/loopback.hpp"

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
  test::AppHarness h;
  std::vector<std::uint8_t> frame(leds * 3, 0x5A);
  const std::string host = by_name ? "localhost" : "127.0.0.1";
  for (auto _ : state) h.app->_ddp_send_udp(host, rx.port(), 0, frame);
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

BENCHMARK_MAIN();
