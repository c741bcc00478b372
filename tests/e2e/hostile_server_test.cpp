// The real connector against a hostile Engine.IO server (tests/peer/hostile_server.js) that
// floods it: what the floods cost is read from the connector's own process, its peak resident
// memory (VmHWM) and its CPU time, as `ps` and `top` would show them. Under Wine the Windows
// program is a process of the machine like any other, so the same figures hold for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/peer_server.hpp"
#include "support/test_support.hpp"
#include "util/path_text.hpp"

using namespace velarix;
using namespace velarix::test;
namespace fs = std::filesystem;

namespace {

// What a server may make the connector hold, and spend on one hostile body. Built with a
// sanitizer, the connector also carries the runtime's shadow memory and its quarantine of freed
// blocks (256 MB by default) and runs several times slower: those runs keep every check of
// behaviour, with room for the runtime in the figures; the plain build holds the real bounds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double PEAK_MB_MAX = 1024.0;
constexpr double BODY_CPU_SEC_MAX = 30.0;
constexpr double RECOVERY_SEC_MAX = 120.0;  // the flood still in the pipe is read many times slower
#else
constexpr double PEAK_MB_MAX = 300.0;
constexpr double BODY_CPU_SEC_MAX = 5.0;
constexpr double RECOVERY_SEC_MAX = 30.0;
#endif

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The machine's /proc: under Wine the machine's root is drive Z:, and "/proc" names it only
// while the current drive is Z:.
fs::path proc_root() {
  for (const char* root : {"/proc", "Z:/proc"}) {
    std::error_code ec;
    if (fs::exists(fs::path(root) / "self" / "stat", ec)) return root;
  }
  return {};
}

struct Figures {
  double peak_mb = 0;  // VmHWM
  double cpu_sec = 0;  // user + system
};

// One process of the machine, found by a text unique to its command line (Wine shows a Windows
// program's command line there too; the pid the test knows is a Windows one).
class MachineProcess {
 public:
  static std::optional<MachineProcess> find(const std::string& marker) {
    fs::path root = proc_root();
    if (root.empty()) return std::nullopt;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      std::string name = path_text(entry.path().filename());
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      std::string cmdline = slurp(entry.path() / "cmdline");
      if (cmdline.find(marker) != std::string::npos) return MachineProcess(entry.path());
    }
    return std::nullopt;
  }

  // Nothing once the process has ended.
  std::optional<Figures> figures() const {
    std::string status = slurp(dir_ / "status");
    std::string stat = slurp(dir_ / "stat");
    std::size_t hwm = status.find("VmHWM:");
    std::size_t name_end = stat.rfind(')');
    if (hwm == std::string::npos || name_end == std::string::npos) return std::nullopt;
    Figures f;
    f.peak_mb = std::stod(status.substr(hwm + 6)) / 1024.0;
    // After the name: state, then fields 4 to 13, then utime and stime in clock ticks, which
    // the kernel shows at 100 a second whatever its own rate.
    std::istringstream fields(stat.substr(name_end + 1));
    std::vector<std::string> values;
    for (std::string v; fields >> v;) values.push_back(v);
    if (values.size() < 13) return std::nullopt;
    f.cpu_sec = (std::stod(values[11]) + std::stod(values[12])) / 100.0;
    return f;
  }

 private:
  explicit MachineProcess(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

PeerOptions hostile(long max_payload) {
  PeerOptions o;
  o.script = "hostile_server.js";
  o.max_payload = max_payload;
  return o;
}

void play(PeerServer& server, int post_delay_ms, const Json& poll) {
  server.command({{"cmd", "play"}, {"post_delay_ms", post_delay_ms}, {"poll", poll}}, 60.0);
}

int stat(PeerServer& server, const char* key) { return server.stats()[key].get<int>(); }

// The connector on settings of its own that name the server, its log in the same temporary
// folder. Members in order: the folder, the settings written into it, the program started.
struct Connector {
  explicit Connector(const PeerServer& server)
      : written(write_settings(dir, server)),
        child({VELARIX_CONNECTOR_EXE, "--headless", "--settings", path_text(dir.path() / "settings.json")},
              environment_without({"XDG_STATE_HOME", "LOCALAPPDATA"},
                                  {{"XDG_STATE_HOME", path_text(dir.path())}, {"LOCALAPPDATA", path_text(dir.path())}}),
              path_text(dir.path())) {}

  static bool write_settings(const TempDir& dir, const PeerServer& server) {
    dir.write("settings.json", R"({"serverUrl":")" + server.url() + R"(","instanceId":"flood"})");
    return true;
  }

  // Its process of the machine: the folder's name is on its command line and nowhere else.
  MachineProcess process() {
    std::optional<MachineProcess> found;
    std::string marker = path_text(dir.path().filename());
    wait_until([&] { return (found = MachineProcess::find(marker)).has_value(); }, 30);
    if (!found) throw std::runtime_error("the connector's process was not found; its output: " + child.output());
    return *found;
  }

  TempDir dir;
  bool written;
  ChildProcess child;
};

// Reads the figures every 100 ms until `done` holds, `timeout_sec` passes, the process ends, or
// it goes past what it may cost (PEAK_MB_MAX, or BODY_CPU_SEC_MAX of CPU from `cpu_from`): the
// last figures read. A connector that fails is not waited for: the machine is shared.
Figures watch(const MachineProcess& process, double timeout_sec, const std::function<bool()>& done,
              double cpu_from = -1) {
  Figures last;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<Figures> now = process.figures();
    if (!now) break;
    last = *now;
    if (last.peak_mb > PEAK_MB_MAX) break;
    if (cpu_from >= 0 && last.cpu_sec - cpu_from > BODY_CPU_SEC_MAX) break;
    if (done()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

}  // namespace

TEST(FloodingServer, PingsInBodiesOf30MBAndPostsTakenAfterASecondKeepTheConnectorUnder300MB) {
  // Every poll answered with 15 million pings, every POST a second after it came, maxPayload at
  // its least: a pong for each ping could never get out.
  PeerServer server(hostile(1024));
  play(server, 1000, {{"packet", "2"}, {"count", 15'000'000}});
  Connector connector(server);
  MachineProcess process = connector.process();

  const auto t0 = std::chrono::steady_clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  Figures f = watch(process, 60, [&] { return stat(server, "bodies_sent") >= 4 && seconds() >= 10; });
  std::cout << "ping flood: " << stat(server, "bodies_sent") << " bodies in " << seconds() << " s, peak "
            << f.peak_mb << " MB, CPU " << f.cpu_sec << " s\n";
  EXPECT_LE(f.peak_mb, PEAK_MB_MAX);
  EXPECT_GE(stat(server, "bodies_sent"), 4);
  EXPECT_TRUE(connector.child.output_has(
      "Respuesta del servidor descartada (más de 100000 paquetes): se abandona la sesión"))
      << connector.child.output();

  // Once the server behaves, the connector registers and stays. A flood the server sent just
  // before it calmed down may still be on its way to the session that registered (a sanitized
  // connector reads it long after) and cost that session once more; the next one stays.
  std::size_t registrations = server.events_named("register-connector").size();
  play(server, 0, nullptr);
  ASSERT_TRUE(server.wait_for_event("register-connector", registrations + 1, RECOVERY_SEC_MAX)) << connector.child.output();
  int handshakes = stat(server, "handshakes");
  int sessions_lost_after_calm = -1;
  do {
    ++sessions_lost_after_calm;
    if (sessions_lost_after_calm > 0) {
      ASSERT_TRUE(server.wait_for_event("register-connector", registrations + 1 + sessions_lost_after_calm,
                                        RECOVERY_SEC_MAX))
          << connector.child.output();
    }
    handshakes = stat(server, "handshakes");
    std::this_thread::sleep_for(std::chrono::seconds(2));
  } while (stat(server, "handshakes") != handshakes && sessions_lost_after_calm < 1);
  EXPECT_EQ(stat(server, "handshakes"), handshakes);
  EXPECT_LE(sessions_lost_after_calm, 1);
  EXPECT_FALSE(connector.child.wait_for_exit(0).has_value());
}

TEST(FloodingServer, ABodyOf30MillionRecordSeparatorsCostsUnderFiveSecondsOfCpuAnd300MB) {
  PeerServer server(hostile(1000000));
  Connector connector(server);
  MachineProcess process = connector.process();
  ASSERT_TRUE(server.wait_for_event("register-connector", 1, 30)) << connector.child.output();
  std::optional<Figures> before = process.figures();
  ASSERT_TRUE(before);

  // To the poll the connector has out: 30 MB of separators, 30,000,001 empty packets.
  play(server, 0, {{"packet", ""}, {"count", 30'000'001}, {"times", 1}});
  // The session is dropped for it and a new one registers.
  Figures f = watch(process, 60, [&] { return server.events_named("register-connector").size() >= 2; }, before->cpu_sec);
  std::cout << "separator flood: CPU " << f.cpu_sec - before->cpu_sec << " s for the body, peak " << f.peak_mb
            << " MB\n";
  EXPECT_EQ(stat(server, "bodies_sent"), 1);
  EXPECT_LE(f.cpu_sec - before->cpu_sec, BODY_CPU_SEC_MAX);
  EXPECT_LE(f.peak_mb, PEAK_MB_MAX);
  EXPECT_EQ(server.events_named("register-connector").size(), 2u) << connector.child.output();
  EXPECT_TRUE(connector.child.output_has(
      "Respuesta del servidor descartada (más de 100000 paquetes): se abandona la sesión"))
      << connector.child.output();
}
