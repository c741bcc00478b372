// The connector's server link end to end: ConnectorApp with its socket loop, handlers and
// registration, against the npm Socket.IO v4 server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/connector_app.hpp"
#include "app/headless_host.hpp"
#include "sio/client.hpp"
#include "support/loopback.hpp"
#include "support/peer_server.hpp"
#include "support/test_support.hpp"
#include "support/app.hpp"

using namespace velarix;
using velarix::test::PeerOptions;
using velarix::test::PeerServer;
using velarix::test::RecordingView;

namespace {

const char* DEVICES = R"([{"id":"d1","deviceId":"wled-1","url":"192.168.1.50","extra":{"b":1,"a":2}},{"id":"d2","url":"http://10.0.0.9"}])";

// Runs the UI loop in short slices until `cond` holds or `timeout_sec` passes.
bool run_until(HeadlessHost& host, const std::function<bool()>& cond, double timeout_sec) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    host.run_for(0.05);
  }
  return cond();
}

int count_calls(const RecordingView& view, const std::string& call) {
  int n = 0;
  for (const auto& c : view.calls())
    if (c == call) ++n;
  return n;
}

std::vector<std::string> logs_starting(const RecordingView& view, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : view.logs())
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

PeerOptions quick_pings() {
  PeerOptions o;
  o.ping_interval_ms = 300;
  o.ping_timeout_ms = 200;
  return o;
}

PeerOptions websocket_only() {
  PeerOptions o;
  o.websocket_only = true;
  return o;
}

PeerOptions rejecting(const std::string& message) {
  PeerOptions o;
  o.reject = message;
  return o;
}

// The clock is a base of its own so it exists before the app that is given it.
struct StartClock {
  ManualClock clock{1'700'000'000.25};
};

// The records' times come from the manual clock; the client's reconnections and its session's
// liveness run on the system clock, as these cases wait for them in real time.
ConnectorTimings on_system_client_clock(ConnectorTimings timings) {
  timings.client_clock = &system_clock();
  return timings;
}

struct Connector : StartClock, velarix::test::AppHarness {
  explicit Connector(const std::string& server_url, const char* devices = DEVICES, const ConnectorTimings& timings = {})
      : AppHarness(clock,
                   std::string(R"({"serverUrl":")") + server_url + R"(/","instanceId":"conector-7","devices":)" +
                       devices + "}",
                   on_system_client_clock(timings)) {}
};

}  // namespace

TEST(ServerLink, RegistersOnConnectAndAgainAfterTheServerComesBack) {
  PeerServer peer(quick_pings());
  Connector c(peer.url());
  ASSERT_TRUE(run_until(c.host, [&] { return peer.events_named("register-connector").size() == 1; }, 10));

  auto first = peer.events_named("register-connector")[0].payload;
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"instanceId", "devices", "ts"}));
  EXPECT_EQ(first["instanceId"], "conector-7");
  EXPECT_EQ(first["devices"], Json::parse(DEVICES));  // exactly as in the settings, key order too
  EXPECT_EQ(first["devices"].dump(), Json::parse(DEVICES).dump());
  EXPECT_EQ(first["ts"], 1'700'000'000'250);
  ASSERT_TRUE(run_until(c.host, [&] { return c.view.has_log("Registrado con el servidor"); }, 2));
  EXPECT_EQ(count_calls(c.view, "status true"), 1);

  // The server drops and comes back on the same port, within the connector's first delay
  // after the loss (a crash within node: a new node would take longer on a loaded machine).
  c.clock.advance(7.5);
  peer.crash();
  ASSERT_TRUE(run_until(c.host, [&] { return count_calls(c.view, "status false") == 1; }, 5));
  peer.restart();  // the peer's event log goes on across the restart
  ASSERT_TRUE(run_until(c.host, [&] { return peer.events_named("register-connector").size() == 2; }, 10));
  auto second = peer.events_named("register-connector")[1].payload;
  EXPECT_EQ(second["ts"], 1'700'000'007'750);
  EXPECT_EQ(second["devices"], first["devices"]);
  ASSERT_TRUE(run_until(c.host, [&] { return count_calls(c.view, "status true") == 2; }, 2));
  // An attempt made while the server was down may have found nobody listening (a loaded machine
  // takes a while to start it again); nothing else went wrong.
  for (const auto& line : logs_starting(c.view, "Socket error"))
    EXPECT_EQ(line.rfind("Socket error: no se pudo conectar con el servidor: Couldn't connect to server", 0), 0u) << line;
  // The loop and the client's own reconnection never held two sessions at once.
  EXPECT_EQ(peer.stats()["sockets"], 1);
}

TEST(ServerLink, ServersThatCannotBeReachedRepeatSocketErrorsFoldedWithAHint) {
  struct Case {
    std::string name;
    PeerOptions options;
    std::vector<std::string> want_lines;  // each said once, then folded into a count
  };
  const Case cases[] = {
      {"websocket only", websocket_only(),
       {"Socket error: el servidor rechazó la conexión (HTTP 400: Transport unknown)"}},
      {"middleware refuses", rejecting("Conector no autorizado"),
       {"Socket error: {'message': 'Conector no autorizado'}",
        "Socket error: el servidor rechazó la conexión: Conector no autorizado"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PeerServer peer(tc.options);
    ConnectorTimings timings;
    timings.client.connect_retry_delay = 0.5;
    Connector c(peer.url(), DEVICES, timings);
    // First attempt at 0.1 s, then one about every 0.5 s; after three failures in a row the
    // log says what to check, once.
    const std::string hint = "Sin conexión con el servidor " + peer.url() + ": compruebe la dirección y el puerto";
    ASSERT_TRUE(run_until(c.host, [&] { return !logs_starting(c.view, hint).empty(); }, 10));
    c.host.run_for(0.6);  // one attempt more
    EXPECT_EQ(logs_starting(c.view, hint).size(), 1u);
    auto count_of = [&](const std::string& line) {
      int n = 0;
      for (const auto& l : c.view.logs()) n += l == line;
      return n;
    };
    // The log's clock stands still: each repeat is held back.
    for (const auto& line : tc.want_lines) EXPECT_EQ(count_of(line), 1) << line;
    // A few seconds on, the next repeat brings the count.
    c.clock.advance(5);
    for (const auto& line : tc.want_lines)
      EXPECT_TRUE(run_until(c.host, [&] { return !logs_starting(c.view, line + " (repetido ").empty(); }, 5)) << line;
    EXPECT_EQ(count_calls(c.view, "status true"), 0);
    EXPECT_FALSE(c.view.has_log("Registrado con el servidor"));
    EXPECT_EQ(peer.connections(), 0);
  }
}

TEST(ServerLink, StoppedLinkMakesNoMoreAttempts) {
  PeerServer peer(websocket_only());
  ConnectorTimings timings;
  timings.client.connect_retry_delay = 0.05;
  Connector c(peer.url(), DEVICES, timings);
  ASSERT_TRUE(run_until(c.host, [&] { return !logs_starting(c.view, "Socket error").empty(); }, 5));
  c.app->stop();
  EXPECT_TRUE(c.app->join_workers(3.0));
  std::size_t handshakes = peer.stats()["handshakes"].size();
  c.take_logs();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past the next few retries
  EXPECT_EQ(peer.stats()["handshakes"].size(), handshakes);
  for (const auto& line : c.take_logs()) EXPECT_NE(line.rfind("Socket error", 0), 0u) << line;
  EXPECT_FALSE(c.app->client().connected());
}

TEST(ServerLink, SilentServerIsLostThenRegisteredAgainWhenItAnswers) {
  PeerServer peer(quick_pings());
  Connector c(peer.url());
  ASSERT_TRUE(run_until(c.host, [&] { return count_calls(c.view, "status true") == 1; }, 10));

  peer.silent();
  ASSERT_TRUE(run_until(c.host, [&] { return count_calls(c.view, "status false") == 1; }, 5));
  c.host.run_for(1.5);  // attempts against the silent server hang and are given up
  peer.resume();
  ASSERT_TRUE(run_until(c.host, [&] { return peer.events_named("register-connector").size() == 2; }, 20));
  ASSERT_TRUE(run_until(c.host, [&] { return count_calls(c.view, "status true") == 2; }, 2));
}

TEST(ServerLink, RegistrationWithoutConnectionIsLoggedNotRetried) {
  Connector c("http://127.0.0.1:1");
  c.app->link().register_connector();
  c.app->_drain_events();
  EXPECT_EQ(c.view.logs(), std::vector<std::string>{"Error registrando: sin conexión con el servidor"});
}

TEST(ServerLink, ClosingWhileConnectingToAHangingServerEndsPromptly) {
  PeerServer peer;
  peer.silent();  // the handshake is never answered
  Connector c(peer.url());
  c.host.run_for(0.5);
  auto t0 = std::chrono::steady_clock::now();
  c.app.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST(ServerLink, ClosingWhileConnectedLeavesTheServerCleanly) {
  PeerServer peer;
  Connector c(peer.url());
  ASSERT_TRUE(run_until(c.host, [&] { return peer.events_named("register-connector").size() == 1; }, 10));
  // stop() returns at once; the goodbye happens on a thread of the app's own.
  auto t0 = std::chrono::steady_clock::now();
  c.app->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_TRUE(c.app->join_workers(3.0));
  EXPECT_FALSE(c.app->client().connected());
  ASSERT_TRUE(velarix::test::wait_until([&] { return peer.disconnects() == 1; }, 5));
  c.host.run_for(1.5);  // no reconnection after our own disconnect
  EXPECT_EQ(peer.connections(), 1);
}

TEST(ServerLink, DestroyedAtAnyMomentOfTheConnectionEndsCleanly) {
  // Handlers of a connection made just before the end still run while the app goes; they must
  // find the client and the queue still there.
  PeerServer peer;
  for (int delay_ms = 0; delay_ms <= 350; delay_ms += 50) {
    SCOPED_TRACE(delay_ms);
    Connector c(peer.url());
    c.host.run_for(delay_ms / 1000.0);
    auto t0 = std::chrono::steady_clock::now();
    c.app.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  }
  EXPECT_TRUE(velarix::test::wait_until([&] { return peer.stats()["sockets"] == 0; }, 5));
}
