// The npm server crashing and coming back while it sends commands: the connector keeps one
// session per server life, answers every command it got exactly once, and what the server
// sends after the reconnection reaches the devices.
#include <gtest/gtest.h>

#include <iostream>
#include <map>

#include "sio/client.hpp"
#include "support/loopback.hpp"
#include "support/peer_server.hpp"
#include "support/app.hpp"

using namespace velarix;
using namespace velarix::test;

namespace {

struct Connector : AppHarness {
  Connector(const PeerServer& peer, const std::string& devices, const WallClock& clock = system_clock())
      : AppHarness(clock,
                   R"({"serverUrl":")" + peer.url() + R"(","instanceId":"fault","devices":)" + devices + "}") {
    app->_start();
  }
};

// Results per requestId, over every server life.
std::map<std::string, int> results(const PeerServer& peer) {
  std::map<std::string, int> out;
  for (const auto& e : peer.events_named("connector-result"))
    if (e.payload.is_object() && e.payload.value("requestId", Json()).is_string())
      ++out[e.payload["requestId"].get<std::string>()];
  return out;
}

int results_of(const PeerServer& peer, const std::string& tag) {
  int n = 0;
  for (const auto& [id, count] : results(peer))
    if (id.rfind(tag + "-", 0) == 0) n += count;
  return n;
}

// The "Rx" lines of the commands of one burst: each command says so once it is received.
int received(const std::vector<std::string>& logs, const std::string& tag) {
  return static_cast<int>(std::count(logs.begin(), logs.end(), "Rx ping device=" + tag));
}

}  // namespace

TEST(FaultServerRestart, TwentyCrashesMidBurstOneSessionPerLifeAndNeverTwoResults) {
  constexpr int RESTARTS = 20;
  constexpr int BURST = 20;
  PeerServer peer;
  // The connector's pauses (the reconnection delay above all) pass on this clock, moved on by
  // the test while the connector is away; each server life is a new session, well within its
  // liveness, and each reconnection well within the namespace time-out.
  ManualClock clock;
  Connector c(peer, "[]", clock);
  std::vector<std::string> logs;

  for (int life = 0; life <= RESTARTS; ++life) {
    // In steps of the reconnection delay: the first attempt after a crash is due one step on.
    ASSERT_TRUE(advance_until(clock, [&] { return peer.connections() >= life + 1; }, 9.0, 1.0)) << "server life " << life;
    Json stats = peer.stats();
    EXPECT_EQ(stats.value("sockets", -1), 1) << life;
    EXPECT_EQ(stats.value("clients", -1), 1) << life;

    // Answered while the server stays: every one of them, once.
    const std::string steady = "s" + std::to_string(life);
    peer.burst(BURST, {{"action", "ping"}, {"deviceId", steady}, {"requestId", steady}});
    EXPECT_TRUE(wait_until([&] { return results_of(peer, steady) >= BURST; }, 15.0)) << life;
    if (life == RESTARTS) break;

    // Crashed while these are on their way: some reach the connector, some die with the server.
    const std::string cut = "k" + std::to_string(life);
    peer.burst(BURST, {{"action", "ping"}, {"deviceId", cut}, {"requestId", cut}});
    peer.crash();
    auto more = c.take_logs();
    logs.insert(logs.end(), more.begin(), more.end());
    peer.restart();
  }
  // Late results of a killed burst would arrive now, never twice: loopback takes milliseconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto more = c.take_logs();
  logs.insert(logs.end(), more.begin(), more.end());

  for (const auto& [id, count] : results(peer)) EXPECT_EQ(count, 1) << id;
  int cut_received = 0, cut_answered = 0;
  for (int life = 0; life <= RESTARTS; ++life) {
    const std::string steady = "s" + std::to_string(life);
    EXPECT_EQ(results_of(peer, steady), BURST) << steady;
    EXPECT_EQ(received(logs, steady), BURST) << steady;
    if (life == RESTARTS) continue;
    const std::string cut = "k" + std::to_string(life);
    EXPECT_LE(results_of(peer, cut), received(logs, cut)) << cut;
    EXPECT_LE(received(logs, cut), BURST) << cut;
    cut_received += received(logs, cut);
    cut_answered += results_of(peer, cut);
  }
  std::cout << "bursts cut by a crash: " << RESTARTS * BURST << " commands sent, " << cut_received
            << " received by the connector, " << cut_answered << " answered before the server died\n";
  // One namespace join per server life: the connector never held a second session.
  EXPECT_EQ(peer.connections(), RESTARTS + 1);
  EXPECT_EQ(peer.events_named("register-connector").size(), static_cast<std::size_t>(RESTARTS + 1));
}

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Datagram {
  std::uint32_t byte_offset;
  Bytes data;
};

std::optional<Datagram> next_datagram(FakeWled& device, double timeout) {
  auto d = device.ddp().receive(timeout);
  if (!d || d->size() < 10) return std::nullopt;
  const Bytes& b = *d;
  return Datagram{(std::uint32_t{b[4]} << 24) | (std::uint32_t{b[5]} << 16) | (std::uint32_t{b[6]} << 8) | b[7],
                  Bytes(b.begin() + 10, b.end())};
}

int lit_leds(const Bytes& frame) {
  int lit = 0;
  for (std::size_t i = 0; i + 2 < frame.size(); i += 3)
    if (frame[i] || frame[i + 1] || frame[i + 2]) ++lit;
  return lit;
}

// Waits for a datagram that `match` accepts.
bool datagram_arrives(FakeWled& device, const std::function<bool(const Datagram&)>& match, double timeout) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (std::chrono::steady_clock::now() < deadline)
    if (auto d = next_datagram(device, 0.25); d && match(*d)) return true;
  return false;
}

bool bar_with(FakeWled& device, int lit, double timeout) {
  return datagram_arrives(device, [&](const Datagram& d) { return d.byte_offset == 0 && d.data.size() == 30 && lit_leds(d.data) == lit; },
                          timeout);
}

}  // namespace

TEST(FaultServerRestart, GamesDrawThroughAnOutageAndWhatTheServerSendsAfterItIsApplied) {
  FakeWled device(Json::parse(R"({"on":true,"seg":[{"id":0,"start":0,"stop":10},{"id":1,"start":10,"stop":20}]})"));
  PeerServer peer;
  Connector c(peer, R"([{"id":"bar","url":")" + device.url() + R"("}])");
  ASSERT_TRUE(peer.wait_for_event("register-connector", 1, 10.0));

  peer.emit("connector-command", {{"action", "contador_update"}, {"requestId", "c1"}, {"deviceId", "bar"},
                                  {"config", {{"enabled", true}, {"segmentId", 0}, {"targetDiamonds", 100}, {"dropEffect", false}}},
                                  {"state", {{"currentDiamonds", 30}}}});
  EXPECT_EQ(peer.result_for("c1").value("ok", false), true);
  ASSERT_TRUE(bar_with(device, 3, 5.0));

  // The server is gone: the game keeps its bar on the device meanwhile (a pass a second).
  peer.kill();
  ASSERT_TRUE(wait_until([&] { return !c.app->client().connected(); }, 5.0));
  EXPECT_TRUE(bar_with(device, 3, 3.0));

  // Back: what it sends right after the new registration is applied.
  peer.restart();
  ASSERT_TRUE(peer.wait_for_event("register-connector", 2, 15.0));
  peer.emit("connector-command", {{"action", "contador_update"}, {"requestId", "c2"}, {"state", {{"currentDiamonds", 70}}}});
  peer.emit("connector-command", {{"action", "wled_apply_effect"}, {"requestId", "e1"}, {"deviceId", "bar"},
                                  {"segmentId", 1}, {"effectId", 0}, {"color", "#ff0000"}});
  EXPECT_EQ(peer.result_for("c2").value("ok", false), true);
  EXPECT_EQ(peer.result_for("e1").value("ok", false), true);
  EXPECT_TRUE(bar_with(device, 7, 5.0));
  // Solid red on LEDs 10-19.
  EXPECT_TRUE(datagram_arrives(device, [](const Datagram& d) {
    return d.byte_offset == 30 && d.data.size() == 30 && d.data[0] > 0 && d.data[1] == 0 && d.data[2] == 0;
  }, 5.0));
}
