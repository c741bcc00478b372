// 100 consecutive state reads of one loopback WLED device, as a render loop makes them:
// kept-alive connection (the client's default) against a fresh connection for every read.
// Reported: the TCP connections the device saw per 100 reads and the median read time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "net/http_client.hpp"
#include "net/url.hpp"
#include "devices/wled.hpp"
#include "support/loopback.hpp"
#include "support/drivers.hpp"

using namespace velarix;

namespace {

// The counter name "connections_per_100_reads" spells this number out and nothing rescales it, so
// the two have to change together.
constexpr int READS = 100;

// A state of the size a three-segment WLED answers with (about 1.5 KB).
std::string state_body() {
  Json seg = Json::array();
  // Segments lie end to end: i = 1 covers LEDs 100 up to 200, which matches its "len" of 100.
  for (int i = 0; i < 3; ++i)
    seg.push_back({{"id", i}, {"start", i * 100}, {"stop", i * 100 + 100}, {"len", 100}, {"grp", 1}, {"spc", 0},
                   {"of", 0}, {"on", true}, {"frz", false}, {"bri", 255}, {"cct", 127}, {"set", 0},
                   {"n", "Segmento " + std::to_string(i)},
                   {"col", {{255, 160, 0}, {0, 0, 0}, {0, 0, 0}}}, {"fx", 0}, {"sx", 128}, {"ix", 128},
                   {"pal", 0}, {"c1", 128}, {"c2", 128}, {"c3", 16}, {"sel", true}, {"rev", false},
                   {"mi", false}, {"o1", false}, {"o2", false}, {"o3", false}, {"si", 0}, {"m12", 0}});
  Json state = {{"on", true}, {"bri", 128}, {"transition", 7}, {"ps", -1}, {"pl", -1},
                {"nl", {{"on", false}, {"dur", 60}, {"mode", 1}, {"tbri", 0}, {"rem", -1}}},
                {"udpn", {{"send", false}, {"recv", true}}}, {"lor", 0}, {"mainseg", 0}, {"seg", seg}};
  return state.dump();
}

// One benchmark iteration is a whole batch of READS reads, while the times of single reads pile up
// over all batches: 20 iterations leave 2000 samples for the median.
void run(benchmark::State& state, bool fresh_each_read) {
  test::HttpDevice device;
  const std::string body = state_body();
  device.server().Get("/json/state", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  test::DriversHarness h;
  const devices::DeviceAddress address = devices::device_address(device.url());
  std::vector<double> times_us;
  std::size_t connections = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Without this, the kept-alive case would begin a batch on the connection left open by the
    // batch before, and its count would miss the connect.
    net::close_connections_of_this_thread();
    device.clear();
    state.ResumeTiming();
    for (int i = 0; i < READS; ++i) {
      // The close happens before t0 and with the benchmark's timer paused, so a fresh read is
      // charged for connecting but not for tearing down the previous connection.
      if (fresh_each_read) {
        state.PauseTiming();
        net::close_connections_of_this_thread();
        state.ResumeTiming();
      }
      auto t0 = std::chrono::steady_clock::now();
      // DoNotOptimize keeps the reply in use, so the compiler cannot drop the work being timed.
      benchmark::DoNotOptimize(h.drivers.wled_state(address));
      times_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    state.PauseTiming();
    connections += device.connections();
    state.ResumeTiming();
  }
  // Must run before the median is read: it puts only the element at size / 2 in its sorted place,
  // index 1000 of 2000.
  std::nth_element(times_us.begin(), times_us.begin() + static_cast<long>(times_us.size() / 2), times_us.end());
  state.counters["connections_per_100_reads"] = static_cast<double>(connections) / static_cast<double>(state.iterations());
  state.counters["median_read_us"] = times_us[times_us.size() / 2];
}

void BM_WledStateReads_KeepAlive(benchmark::State& state) { run(state, false); }
void BM_WledStateReads_FreshConnection(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(BM_WledStateReads_KeepAlive)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_WledStateReads_FreshConnection)->Unit(benchmark::kMillisecond)->Iterations(20);

BENCHMARK_MAIN();
