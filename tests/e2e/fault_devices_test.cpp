// Devices that fail in the ways real ones do, inside the running application: one that takes
// connections and never answers, one whose name cannot be resolved. The engines and the
// effects of the other devices keep their pace.
#include <gtest/gtest.h>


#include <chrono>
#include <iostream>

#include "support/loopback.hpp"
#include "support/peer_server.hpp"
#include "support/app.hpp"

using namespace velarix;
using namespace velarix::test;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Accepts TCP connections (the kernel does, into the backlog) and never reads or answers them.
class SilentDevice {
 public:
  SilentDevice() {
    fd_ = test::sock::listen_loopback(128, port_);
    EXPECT_NE(fd_, test::sock::INVALID);
  }
  ~SilentDevice() { test::sock::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  test::sock::Socket fd_ = test::sock::INVALID;
  int port_ = 0;
};

// A device name that can never resolve: a label of 64 characters is refused by the resolver
// itself, before any name server is asked, so the test sends nothing off this machine.
const std::string UNRESOLVABLE = std::string(64, 'x') + ".invalid";

struct Connector : AppHarness {
  Connector(PeerServer& peer, const std::string& devices)
      : AppHarness(system_clock(), R"({"serverUrl":")" + peer.url() + R"(","instanceId":"fault","devices":)" + devices + "}") {
    app->_start();
    EXPECT_TRUE(peer.wait_for_event("register-connector", 1, 10.0));
  }
};

int lit_leds(const Bytes& d) {
  int lit = 0;
  for (std::size_t i = 10; i + 2 < d.size(); i += 3)
    if (d[i] || d[i + 1] || d[i + 2]) ++lit;
  return lit;
}

std::uint32_t byte_offset(const Bytes& d) {
  return (std::uint32_t{d[4]} << 24) | (std::uint32_t{d[5]} << 16) | (std::uint32_t{d[6]} << 8) | d[7];
}

// What reached the good device in `seconds`: effect frames (at LED 10) and the last bar.
struct Traffic {
  int effect_frames = 0;
  int last_bar_lit = -1;
};
Traffic watch(FakeWled& device, double seconds) {
  Traffic t;
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    auto d = device.ddp().receive(0.1);
    if (!d || d->size() < 10) continue;
    if (byte_offset(*d) == 30) ++t.effect_frames;
    if (byte_offset(*d) == 0) t.last_bar_lit = lit_leds(*d);
  }
  return t;
}

// Seconds until a bar of `lit` LEDs reaches the device, or a negative number.
double seconds_until_bar(FakeWled& device, int lit, double timeout) {
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(timeout)) {
    auto d = device.ddp().receive(0.1);
    if (d && d->size() >= 10 && byte_offset(*d) == 0 && lit_leds(*d) == lit)
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  return -1;
}

const char* TWO_SEGMENTS = R"({"on":true,"seg":[{"id":0,"start":0,"stop":10},{"id":1,"start":10,"stop":20}]})";

// A game ("contador" or "taptap") on the good device's segment 0 and a local effect on its
// segment 1.
void draw_on_good_device(PeerServer& peer, const std::string& game) {
  const bool counter = game == "contador";
  peer.emit("connector-command", {{"action", game + "_update"}, {"requestId", "bar"}, {"deviceId", "good"},
                                  {"config", {{"enabled", true}, {"segmentId", 0}, {counter ? "targetDiamonds" : "targetLikes", 10},
                                              {"dropEffect", false}}},
                                  {"state", {{counter ? "currentDiamonds" : "currentLikes", 5}}}});
  // The game must hold the device before the effect comes, or the effect goes to the device
  // itself: the two commands have different targets and are not ordered.
  EXPECT_EQ(peer.result_for("bar").value("ok", false), true);
  peer.emit("connector-command", {{"action", "wled_apply_effect"}, {"requestId", "fx-good"}, {"deviceId", "good"},
                                  {"segmentId", 1}, {"effectId", 0}, {"color", "#00ff00"}});
  EXPECT_EQ(peer.result_for("fx-good").value("ok", false), true);
}

}  // namespace

// Blocked behind a device that holds every request for its 3-second time-out, the good device
// would see a frame every few seconds; on its own it gets up to twenty a second.
TEST(FaultDevices, ADeviceThatNeverAnswersSlowsNeitherTheEnginesNorTheEffectsOfAnother) {
  FakeWled good(Json::parse(TWO_SEGMENTS));
  SilentDevice mute;
  PeerServer peer;
  Connector c(peer, R"([{"id":"good","url":")" + good.url() + R"("},{"id":"mute","url":")" + mute.url() + R"("}])");

  // The tap game, an effect and a plain command all wait on the silent device.
  peer.emit("connector-command", {{"action", "taptap_update"}, {"requestId", "tap"}, {"deviceId", "mute"},
                                  {"config", {{"enabled", true}, {"segmentId", 0}, {"targetLikes", 10}, {"statusSegmentId", 1}}},
                                  {"state", {{"currentLikes", 5}}}});
  // As on the good device, the game holds the silent one before its effect comes.
  EXPECT_EQ(peer.result_for("tap").value("ok", false), true);
  peer.emit("connector-command", {{"action", "wled_apply_effect"}, {"requestId", "fx-mute"}, {"deviceId", "mute"},
                                  {"segmentId", 0}, {"effectId", 9}});
  peer.emit("connector-command", {{"action", "wled_get_state"}, {"requestId", "get-mute"}, {"deviceId", "mute"}});
  draw_on_good_device(peer, "contador");

  Traffic t = watch(good, 3.0);
  EXPECT_GE(t.effect_frames, 15) << "effect frames on the good device in 3 s";
  EXPECT_EQ(t.last_bar_lit, 5);
  peer.emit("connector-command", {{"action", "contador_update"}, {"requestId", "bar2"}, {"state", {{"currentDiamonds", 8}}}});
  double latency = seconds_until_bar(good, 8, 5.0);
  EXPECT_GE(latency, 0.0);
  EXPECT_LT(latency, 2.5) << "an update reaches the good device at once, not after a device time-out";
  std::cout << "beside a silent device: " << t.effect_frames << " effect frames in 3 s, update to bar in "
            << static_cast<int>(latency * 1000) << " ms\n";

  // The silent device's own command fails on its time-out, and only it.
  Json r = peer.result_for("get-mute", 10.0);
  EXPECT_EQ(r.value("ok", true), false) << r.dump();
  Json fx = peer.result_for("fx-mute");
  EXPECT_EQ(fx.value("ok", false), true) << fx.dump();
}

TEST(FaultDevices, AnUnresolvableDeviceNameIsReportedAndTheLoopsKeepTheirPace) {
  FakeWled good(Json::parse(TWO_SEGMENTS));
  PeerServer peer;
  Connector c(peer, R"([{"id":"good","url":")" + good.url() + R"("}])");
  draw_on_good_device(peer, "taptap");
  // The counter game on a device of that name, and frames the server sends to it.
  peer.emit("connector-command", {{"action", "contador_update"}, {"requestId", "lost"}, {"deviceUrl", "http://" + UNRESOLVABLE},
                                  {"config", {{"enabled", true}, {"segmentId", 0}, {"targetDiamonds", 10}}},
                                  {"state", {{"currentDiamonds", 5}}}});
  peer.burst(40, {{"action", "ddp_send"}, {"url", "http://" + UNRESOLVABLE}, {"data", "base64:AAAAAAAA"}, {"requestId", "ddp"}});

  Traffic t = watch(good, 3.0);
  EXPECT_GE(t.effect_frames, 15) << "effect frames on the good device in 3 s";
  EXPECT_EQ(t.last_bar_lit, 5);
  std::cout << "beside an unresolvable device: " << t.effect_frames << " effect frames in 3 s\n";
  for (int i = 0; i < 40; ++i) {
    Json r = peer.result_for("ddp-" + std::to_string(i), 5.0);
    EXPECT_EQ(r.value("ok", true), false) << i;
    EXPECT_EQ(r.value("error", Json()).get<std::string>().rfind("no se pudo resolver " + UNRESOLVABLE, 0), 0u) << r.dump();
  }
  EXPECT_EQ(peer.result_for("lost").value("ok", false), true);
  // The counter game says on every pass (one a second) why it draws nothing.
  auto logs = c.take_logs();
  EXPECT_GE(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& l) {
                            return l.rfind("contador: error ", 0) == 0 && l.find("resolve host") != std::string::npos &&
                                   l.find(UNRESOLVABLE) != std::string::npos;
                          }),
            2);
}
