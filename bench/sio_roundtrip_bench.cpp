// Command round trip on loopback over the polling transport: the npm Socket.IO server emits
// "connector-command" and times the "connector-result" that answers it, one at a time. The same
// server measures our client and the official npm socket.io-client in one run, so the figures
// compare like with like. Also: how long after the server's return the connector registers.
//
//   build/bench/sio_roundtrip_bench
// Counters are microseconds (round trips) and milliseconds (return to registration).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <chrono>
#include <fcntl.h>

#include "app/connector_app.hpp"
#include "app/headless_host.hpp"
#include "sio/client.hpp"
#include "support/peer_server.hpp"
#include "support/app.hpp"
#include "support/app.hpp"

extern char** environ;

using namespace velarix;
using velarix::test::PeerServer;

namespace {

constexpr int SAMPLES = 2000;
constexpr int WARMUP = 200;
constexpr int RETURNS = 5;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void report(benchmark::State& state, const std::vector<double>& us) {
  state.counters["median_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
  state.counters["max_us"] = percentile(us, 1.0);
  state.counters["samples"] = static_cast<double>(us.size());
}

// A node process whose stdin we hold: it ends when we close it.
struct NodeProcess {
  pid_t pid = -1;
  int stdin_fd = -1;
  NodeProcess(const std::string& script, const std::string& arg) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, p[0], STDIN_FILENO);
    std::string path = std::string(VELARIX_PEER_DIR) + "/" + script;
    std::vector<char*> argv{const_cast<char*>("node"), path.data(), const_cast<char*>(arg.c_str()), nullptr};
    int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(p[0]);
    stdin_fd = p[1];
    if (rc != 0) throw std::runtime_error("cannot start node");
  }
  ~NodeProcess() {
    close(stdin_fd);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

// The whole connector answers: its client, the dispatch ("ping" is no action, so it answers
// "accion desconocida" without touching a device) and the result.
void BM_RoundTrip_OurClient(benchmark::State& state) {
  PeerServer peer;
  velarix::test::RunningConnector connector(peer.url());
  if (!peer.wait_for_event("register-connector", 1, 20)) {
    state.SkipWithError("no registration");
  }
  std::vector<double> us;
  for (auto _ : state) us = peer.roundtrip(SAMPLES, WARMUP);
  report(state, us);
}

void BM_RoundTrip_OfficialClient(benchmark::State& state) {
  PeerServer peer;
  NodeProcess official("official_connector.js", peer.url());
  if (!peer.wait_for_connections(1, 20)) {
    state.SkipWithError("the official client did not connect");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) us = peer.roundtrip(SAMPLES, WARMUP);
  report(state, us);
}

// The server is killed and started again on its port at once, well before the first retry;
// measured from the moment it listens again to the registration it receives.
void BM_ServerReturnToRegistration(benchmark::State& state) {
  PeerServer peer;
  velarix::test::RunningConnector connector(peer.url());
  if (!peer.wait_for_event("register-connector", 1, 20)) {
    state.SkipWithError("no first registration");
  }
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < RETURNS; ++i) {
      std::size_t before = peer.events_named("register-connector").size();
      peer.kill();
      peer.restart();
      auto back = std::chrono::steady_clock::now();
      if (!peer.wait_for_event("register-connector", before + 1, 20)) {
        state.SkipWithError("no registration after the return");
        break;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - back).count());
    }
  }
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["max_ms"] = percentile(ms, 1.0);
  state.counters["returns"] = static_cast<double>(ms.size());
}

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

int thread_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A connected client with nothing to do, for 20 s with the server's default heartbeat: the CPU
// the whole process spends and the threads it holds (the peer's output reader included).
void BM_IdleConnected(benchmark::State& state) {
  PeerServer peer;
  sio::Client client;
  client.on("connector-command", [](const Json&) {});
  client.connect(peer.url());
  double cpu = 0;
  int threads = 0;
  for (auto _ : state) {
    double before = cpu_ms();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    cpu = cpu_ms() - before;
    threads = thread_count();
  }
  state.counters["cpu_ms_per_min"] = cpu * 3;
  state.counters["threads"] = threads;
}

}  // namespace

BENCHMARK(BM_IdleConnected)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_OurClient)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip_OfficialClient)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServerReturnToRegistration)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
