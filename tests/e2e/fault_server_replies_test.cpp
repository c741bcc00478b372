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

// The proxy breaks the connector's next poll, which it sends once the one the server holds
// returns: a ping every 0.3 s returns it soon. The long ping time-out keeps the session's
// liveness (their sum, on the connector's clock) far beyond what the test moves the clock on
// while the server pings in real time.
PeerOptions frequent_pings() {
  PeerOptions o;
  o.ping_interval_ms = 300;
  o.ping_timeout_ms = 30000;
  return o;
}

struct ThroughProxy {
  // The connector's pauses (between attempts, of the device list and the health ping) pass on
  // this clock, moved on by the test whenever it waits for the connector.
  ManualClock clock;
  PeerServer peer{frequent_pings()};
  FaultProxy proxy{peer.port()};
  std::unique_ptr<AppHarness> c;
  std::vector<std::string> logs;
  int quality_reports = 0;

  explicit ThroughProxy(const std::string& device_list_body) {
    proxy.raw_route(DEVICES_PATH, 200, device_list_body);
    proxy.raw_route(STATUS_PATH, 200, R"({"status":"ok"})");
    c = std::make_unique<AppHarness>(clock, R"({"serverUrl":")" + proxy.url() +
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

  // Sends a command whenever the connector is connected, until one is answered. What the
  // server emits while no socket is there is lost on the server's side, and a socket of a
  // session the connector has given up stays on the server until its ping time-out.
  bool answers(const std::string& request_id) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      // As long as a reconnection after a broken reply may take (8 s).
      if (!advance_until(clock, [&] { return c->app->client().connected(); }, 8.0)) return false;
      std::string id = request_id + "-" + std::to_string(attempt);
      auto answered = [&] {
        for (const auto& e : peer.events_named("connector-result"))
          if (e.payload.value("requestId", Json()) == id) return true;
        return false;
      };
      // The connector may learn of the loss just after the test asked: then it tries again.
      if (peer.emit("connector-command", {{"action", "ping"}, {"requestId", id}}) > 0 &&
          wait_until([&] { return answered() || !c->app->client().connected(); }, 3.0) && answered())
        return true;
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
  // Three losses, one of them perhaps during an attempt, whose series then doubles its delays.
  ASSERT_TRUE(advance_until(s.clock, [&] { return s.proxy.faults_done() == 3; }, 9.0));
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
  // Within a refresh pause and a half of the connector's clock.
  ASSERT_TRUE(advance_until(s.clock, [&] { return s.logged("Dispositivos actualizados: 1"); }, 15.0));
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& e : s.peer.events_named("register-connector"))
          if (e.payload.value("devices", Json()).dump() == R"([{"id":"late","url":"127.0.0.1:1"}])") return true;
        return false;
      },
      10.0));
  EXPECT_TRUE(advance_until(s.clock, [&] { s.drain(); return s.quality_reports > reports; }, 10.0));
  EXPECT_EQ(s.c->app->devices()->dump(), R"([{"id":"late","url":"127.0.0.1:1"}])");
}
