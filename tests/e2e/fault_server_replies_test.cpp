// A server whose replies go bad, through a proxy in front of the npm server: a device list
// that is not JSON, polls answered 500, a poll body cut short with a length that matches, a
// connection closed in the middle of a body. After each the connector is connected and
// registered again and answers the next command, and its background loops are still alive.
#include <gtest/gtest.h>

#include "support/fault_proxy.hpp"
#include "support/loopback.hpp"
#include "support/peer_server.hpp"
#include "support/app.hpp"

using namespace velarix;
using namespace velarix::test;

namespace {

constexpr const char* DEVICES_PATH = "/perifericos/api/devices";
constexpr const char* STATUS_PATH = "/api/system/status";

struct ThroughProxy {
  PeerServer peer;
  FaultProxy proxy{peer.port()};
  std::unique_ptr<AppHarness> c;
  std::vector<std::string> logs;
  int quality_reports = 0;

  explicit ThroughProxy(const std::string& device_list_body) {
    proxy.raw_route(DEVICES_PATH, 200, device_list_body);
    proxy.raw_route(STATUS_PATH, 200, R"({"status":"ok"})");
    c = std::make_unique<AppHarness>(system_clock(), R"({"serverUrl":")" + proxy.url() +
                                                         R"(","instanceId":"fault","devices":[{"id":"from-settings"}]})");
    c->app->_start();
  }

  // Takes what the application posted for its window: log lines and health reports.
  void drain() {
    while (auto e = c->app->events().get_nowait()) {
      if (e->kind == "log") logs.push_back(e->text);
      if (e->kind == "quality") ++quality_reports;
    }
  }
  bool logged(const std::string& prefix) {
    drain();
    for (const auto& l : logs)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

  // Sends a command whenever the server has the connector's socket, until one is answered.
  // What the server emits while no socket is there is lost on the server's side.
  bool answers(const std::string& request_id) {
    // 40 pauses of 0.2 s: as long as a reconnection after a broken reply may take (8 s).
    for (int attempt = 0; attempt < 40; ++attempt) {
      std::string id = request_id + "-" + std::to_string(attempt);
      if (peer.emit("connector-command", {{"action", "ping"}, {"requestId", id}}) > 0 &&
          wait_until(
              [&] {
                for (const auto& e : peer.events_named("connector-result"))
                  if (e.payload.value("requestId", Json()) == id) return true;
                return false;
              },
              3.0))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
};

}  // namespace

TEST(FaultServerReplies, EveryBrokenReplyCostsAtMostTheSessionAndNeverAThread) {
  ThroughProxy s("<html><body>502 Bad Gateway</body></html>");
  ASSERT_TRUE(s.peer.wait_for_event("register-connector", 1, 10.0));
  ASSERT_TRUE(s.answers("first"));
  // The list that is not JSON was ignored: the settings' list is still in use.
  EXPECT_EQ(s.c->app->devices()->dump(), R"([{"id":"from-settings"}])");

  // Polls answered 500: each loses the session (one lost before the server saw its namespace
  // join, perhaps); the connector starts a new one and registers again.
  int joins = s.peer.connections();
  std::size_t registered = s.peer.events_named("register-connector").size();
  s.proxy.fail_polls(3, 500);
  ASSERT_TRUE(wait_until([&] { return s.proxy.faults_done() == 3; }, 30.0));
  ASSERT_TRUE(s.answers("after-500"));
  EXPECT_GT(s.peer.connections(), joins);
  EXPECT_GT(s.peer.events_named("register-connector").size(), registered);

  // A body cut in half that still says it is whole: the broken packet is dropped and logged.
  int before = s.proxy.faults_done();
  s.proxy.truncate_polls(1);
  s.peer.emit("connector-command", {{"action", "ping"}, {"requestId", "cut-" + std::string(400, 'x')}});
  ASSERT_TRUE(wait_until([&] { return s.proxy.faults_done() == before + 1; }, 10.0));
  EXPECT_TRUE(wait_until([&] { return s.logged("Paquete descartado"); }, 5.0));
  ASSERT_TRUE(s.answers("after-truncated"));

  // The connection closes half way through a body: the session is lost and made again.
  joins = s.peer.connections();
  registered = s.peer.events_named("register-connector").size();
  before = s.proxy.faults_done();
  s.proxy.close_mid_body(1);
  s.peer.emit("connector-command", {{"action", "ping"}, {"requestId", "closed-" + std::string(400, 'x')}});
  ASSERT_TRUE(wait_until([&] { return s.proxy.faults_done() == before + 1; }, 10.0));
  ASSERT_TRUE(s.answers("after-close"));
  EXPECT_GT(s.peer.connections(), joins);
  EXPECT_GT(s.peer.events_named("register-connector").size(), registered);

  // The device list refresh and the health ping lived through all of it: a good list is
  // adopted and sent to the server, and health reports keep coming.
  s.drain();
  int reports = s.quality_reports;
  s.proxy.raw_route(DEVICES_PATH, 200, R"({"devices":[{"id":"late","url":"127.0.0.1:1"}]})");
  // Watched through the log and the server: reading the list while the refresh thread replaces
  // it trips ThreadSanitizer over libstdc++ 12's atomic shared_ptr.
  ASSERT_TRUE(wait_until([&] { return s.logged("Dispositivos actualizados: 1"); }, 15.0));
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& e : s.peer.events_named("register-connector"))
          if (e.payload.value("devices", Json()).dump() == R"([{"id":"late","url":"127.0.0.1:1"}])") return true;
        return false;
      },
      10.0));
  EXPECT_TRUE(wait_until([&] { s.drain(); return s.quality_reports > reports; }, 10.0));
  EXPECT_EQ(s.c->app->devices()->dump(), R"([{"id":"late","url":"127.0.0.1:1"}])");
}
