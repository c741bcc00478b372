// The games and the local effects inside the real application: commands from the npm Socket.IO
// server, WLED devices on loopback addresses of their own with their DDP receivers on port 4048.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/loopback.hpp"
#include "support/peer_server.hpp"
#include "support/app.hpp"

using namespace velarix;
using namespace velarix::test;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Drives a started application with connector-command events and judges it by what comes out: the
// result with the same requestId, DDP frames and HTTP posts at the fake devices, and log lines.
// Live starts the application and waits for its registration, so a test emits commands only after
// that wait. The peer is built before Live, since the settings need its URL, and is therefore
// destroyed after it.
struct Live : AppHarness {
  // `devices` is spliced into the settings as raw JSON text, so it must be a complete array.
  explicit Live(PeerServer& peer, const std::string& devices = "[]")
      : AppHarness(system_clock(), R"({"serverUrl":")" + peer.url() + R"(","instanceId":"T","devices":)" + devices + "}") {
    app->_start();
    // A constructor cannot use ASSERT_TRUE, which returns from the function; a missing
    // registration is recorded and the test goes on.
    EXPECT_TRUE(peer.wait_for_event("register-connector", 1, 10.0));
  }
};

// The first frame that equals `want`, within the time-out.
bool frame_arrives(FakeWled& device, const Bytes& want, double timeout = 5.0) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (std::chrono::steady_clock::now() < deadline)
    if (auto f = device.ddp().receive_ddp(0.5); f && f->data == want) return true;
  return false;
}

}  // namespace

TEST(LiveGames, CounterUpdateDrawsTheBarOnADeviceGivenWithoutScheme) {
  FakeWled device(Json::parse(R"({"seg":[{"id":0,"start":0,"stop":5}]})"));
  PeerServer peer;
  Live live(peer);
  // "127.x.y.z:port", as people type it: read, drawn and sent to the same host.
  std::string bare = device.url().substr(std::string("http://").size());
  peer.emit("connector-command", Json{{"action", "contador_update"}, {"requestId", "c1"}, {"deviceUrl", bare},
                                      {"config", {{"segmentId", 0}, {"brightness", 255}, {"targetDiamonds", 5}}},
                                      {"state", {{"currentDiamonds", 3}}}});
  Json result = peer.result_for("c1");
  EXPECT_EQ(result["ok"], true) << result.dump();
  // Three of five diamonds light three of the five LEDs, three bytes each, and the rest stay
  // black. The second LED is the midpoint of its neighbours: (239+245)/2 = 242, (68+158)/2 = 113,
  // (68+11)/2 = 39.5, rounded to 40.
  EXPECT_TRUE(frame_arrives(device, Bytes{239, 68, 68, 242, 113, 40, 245, 158, 11, 0, 0, 0, 0, 0, 0}));
  auto logs = live.take_logs();
  // The config has no `enabled` key, which the log line shows as None.
  EXPECT_NE(std::find(logs.begin(), logs.end(), "contador: segmentId=0 enabled=None url=" + bare), logs.end());
}

TEST(LiveGames, AnUpdateWhoseConfigIsNotAMapFails) {
  PeerServer peer;
  Live live(peer);
  peer.emit("connector-command", Json{{"action", "taptap_update"}, {"requestId", "t1"}, {"config", "x"}});
  // A refused command must still be answered under its requestId, or the server would wait in
  // vain.
  Json result = peer.result_for("t1");
  EXPECT_EQ(result["ok"], false);
  EXPECT_TRUE(result["error"].is_string());
}

TEST(LiveEffects, AHeldDeviceStreamsTheEffectAFreeOneGetsItsOwnAndRestoreEndsIt) {
  FakeWled held(Json::parse(R"({"seg":[{"id":0,"start":0,"stop":5},{"id":1,"start":5,"stop":8}]})"));
  FakeWled free_device;
  PeerServer peer;
  Live live(peer, R"([{"id":"held","url":")" + held.url() + R"("},{"id":"free","url":")" + free_device.url() + R"("}])");
  // The tap game enabled on exactly that URL holds the device.
  peer.emit("connector-command", Json{{"action", "taptap_update"}, {"requestId", "g"}, {"deviceId", "held"},
                                      {"config", {{"enabled", true}}}});
  // Waiting here makes sure the game holds the device before the effect commands are sent.
  ASSERT_EQ(peer.result_for("g")["ok"], true);
  peer.emit("connector-command", Json{{"action", "wled_apply_effect"}, {"requestId", "e1"}, {"deviceId", "held"},
                                      {"segmentId", 1}, {"effectId", 200}, {"color", "#ff0000"}});
  peer.emit("connector-command", Json{{"action", "wled_apply_effect"}, {"requestId", "e2"}, {"deviceId", "free"},
                                      {"segmentId", 0}, {"effectId", 9}});
  EXPECT_EQ(peer.result_for("e1")["ok"], true);
  EXPECT_EQ(peer.result_for("e2")["ok"], true);
  // Effect 200 is outside the catalogue: Solid, in its colour, at brightness 128, at LED 5.
  auto f = held.ddp().receive_ddp(3.0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->first_led, 5u);
  // Segment 1 spans LEDs 5 to 7, hence three pixels; red 255 at brightness 128 gives 255 * 128 /
  // 255 = 128.
  EXPECT_EQ(f->data, (Bytes{128, 0, 0, 128, 0, 0, 128, 0, 0}));
  ASSERT_TRUE(wait_until([&] { return free_device.posts().size() == 1; }, 5));
  EXPECT_EQ(free_device.posts()[0], Json::parse(R"({"on":true,"seg":[{"id":0,"fx":9,"on":true}]})"));

  peer.emit("connector-command", Json{{"action", "wled_restore_segment"}, {"requestId", "r"}, {"deviceId", "held"},
                                      {"segment", {{"id", 1}, {"fx", 0}}}});
  EXPECT_EQ(peer.result_for("r")["ok"], true);
  ASSERT_TRUE(wait_until([&] { return !held.posts().empty(); }, 5));
  EXPECT_EQ(held.posts().back(), Json::parse(R"({"seg":[{"id":1,"fx":0}],"on":true})"));
  // Frames sent before the restore may still be queued, so they are read off until 0.2 s pass
  // without one; only then does further silence show that streaming ended.
  while (held.ddp().receive(0.2)) {
  }
  EXPECT_FALSE(held.ddp().receive(0.4));
  auto logs = live.take_logs();
  for (const char* line : {"Aplicando efecto 200 por DDP (dispositivo en uso)", "Aplicando efecto 9 por HTTP",
                           "Efecto DDP detenido en segmento 1"})
    EXPECT_NE(std::find(logs.begin(), logs.end(), line), logs.end()) << line;
}

TEST(LiveGames, ClosingDuringALongDropAnimationIsImmediate) {
  FakeWled device(Json::parse(R"({"seg":[{"id":0,"start":0,"stop":300}]})"));
  PeerServer peer;
  Live live(peer);
  // 300 LEDs filled from empty: 45,150 frames, over six minutes at 8 ms.
  peer.emit("connector-command", Json{{"action", "contador_update"}, {"requestId", "d"}, {"deviceUrl", device.url()},
                                      {"config", {{"segmentId", 0}, {"dropEffect", true}, {"targetDiamonds", 1}}},
                                      {"state", {{"currentDiamonds", 1}}}});
  // A second frame shows that the animation is under way when the stop comes. Its length is 300 +
  // 299 + ... + 1 = 300 * 301 / 2 frames, about 361 s.
  ASSERT_TRUE(device.ddp().receive_ddp(3.0));
  ASSERT_TRUE(device.ddp().receive_ddp(3.0));
  auto t0 = std::chrono::steady_clock::now();
  live.app->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // Returning quickly from stop() is not enough: the workers must have ended too.
  EXPECT_TRUE(live.app->join_workers(1.0));
}
