// Command throughput on loopback: the npm Socket.IO server emits a burst of "connector-command"
// events for an action that needs no device, and the connector answers each with one
// "connector-result". Reported: commands answered per second, and the CPU time this process
// (the whole connector: client, dispatch, results) spends per command.
//
//   build/bench/command_throughput_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "app/connector_app.hpp"
#include "app/headless_host.hpp"
#include "support/peer_server.hpp"
#include "support/app.hpp"
#include "support/app.hpp"

using namespace velarix;

namespace {

constexpr int BURST = 5000;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_CommandBurst(benchmark::State& state) {
  test::PeerServer peer;
  test::RunningConnector connector(peer.url());
  if (!peer.wait_for_event("register-connector", 1, 20)) state.SkipWithError("no registration");
  // Results are counted by the server, not streamed to us, so our CPU time is the connector's.
  peer.command(Json{{"cmd", "mute"}, {"on", true}});
  auto results = [&] { return peer.command(Json{{"cmd", "count"}, {"name", "connector-result"}}).value("count", std::size_t{0}); };

  double per_second = 0, cpu_us_per_command = 0;
  std::size_t answered = 0;
  int round = 0;
  for (auto _ : state) {
    std::size_t before = results();
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    peer.burst(BURST, Json{{"action", "ping"}, {"requestId", "r" + std::to_string(round++)}});
    if (!test::wait_until([&] { return results() >= before + BURST; }, 120)) state.SkipWithError("results missing");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    answered = results() - before;
    per_second = static_cast<double>(answered) / secs;
    cpu_us_per_command = (cpu_seconds() - cpu0) * 1e6 / static_cast<double>(answered);
  }
  state.counters["commands"] = static_cast<double>(answered);
  state.counters["commands_per_s"] = per_second;
  state.counters["cpu_us_per_command"] = cpu_us_per_command;
}

}  // namespace

BENCHMARK(BM_CommandBurst)->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
