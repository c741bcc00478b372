// The engines against a real HTTP device serving "/json/state" and a real UDP socket that
// receives and parses the DDP datagrams, through the real drivers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "games/contador_engine.hpp"
#include "games/frame_builders.hpp"
#include "games/taptap_engine.hpp"
#include "support/loopback.hpp"
#include "support/drivers.hpp"
#include "support/games.hpp"

using namespace velarix;
using namespace velarix::games;
using velarix::test::DdpRedirectPort;
using velarix::test::HttpDevice;
using velarix::test::UdpReceiver;
using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

namespace {

using Received = velarix::test::DdpFrame;

std::optional<Received> next(UdpReceiver& receiver, double timeout) { return receiver.receive_ddp(timeout); }

class GamesLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    device.server().Get("/json/state", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"on":true,"seg":[{"id":0,"start":0,"stop":80},{"id":1,"start":100,"stop":110}]})",
                      "application/json");
    });
  }
  // The address as a user might type it: no scheme, a trailing slash.
  std::string device_url() const { return "127.0.0.1:" + std::to_string(device.port()) + "/"; }

  HttpDevice device;
  UdpReceiver receiver;
  DdpRedirectPort port{receiver.port()};
  games::GameArbiter arbiter;
};

TEST_F(GamesLoopback, TheCounterBarArrivesAsDdp) {
  ContadorEngine engine(engine_deps(port, arbiter));
  engine.update({{"deviceUrl", device_url()},
                 {"config", {{"segmentId", 0}, {"targetDiamonds", 8}, {"brightness", 255}, {"colorOrder", "GRB"}}},
                 {"state", {{"currentDiamonds", 2}}}});
  auto got = next(receiver, 3);
  engine.stop();
  ASSERT_TRUE(got);
  EXPECT_FALSE(port.wrong_port);
  EXPECT_EQ(got->first_led, 0u);
  Bytes want = build_ddp_data(80, 20, nullptr, 255);
  for (std::size_t i = 0; i < want.size(); i += 3) std::swap(want[i], want[i + 1]);
  EXPECT_EQ(got->data, want);
  EXPECT_EQ(device.requests().at(0).path, "/json/state");
}

TEST_F(GamesLoopback, TheStatusStripKeepsPulsingDuringADropAnimation) {
  TaptapEngine engine(engine_deps(port, arbiter));
  auto now_ms = static_cast<std::int64_t>(system_clock().now() * 1000);
  // 40 LEDs falling into an 80-LED bar take about 20 s at 8 ms a frame; the measurement
  // window lies well inside it.
  engine.update({{"deviceUrl", device_url()},
                 {"config",
                  {{"segmentId", 0},
                   {"targetLikes", 80},
                   {"dropEffect", true},
                   {"brightness", 255},
                   {"statusAnimation", "pulse"},
                   {"statusSegmentId", 1},
                   {"statusBrightness", 255}}},
                 {"state", {{"currentLikes", 40}, {"lastLikeAt", now_ms + 60'000}}}});

  std::size_t bar = 0, status = 0, lit_status = 0;
  auto window = std::chrono::milliseconds(1500);
  auto started = SteadyClock::now();
  while (SteadyClock::now() - started < window) {
    auto got = next(receiver, 0.5);
    if (!got) break;
    if (got->first_led == 0) {
      ++bar;
    } else if (got->first_led == 100) {
      ++status;
      EXPECT_EQ(got->data.size(), 30u);
      if (got->data != Bytes(30, 0)) ++lit_status;
    } else {
      ADD_FAILURE() << "datagram at LED " << got->first_led;
    }
  }
  auto stopping = SteadyClock::now();
  engine.stop();
  EXPECT_LT(SteadyClock::now() - stopping, std::chrono::seconds(1));

  // Roughly 120 bar frames a second and 20 status frames, whatever the bar is doing.
  EXPECT_GT(bar, 60u);
  EXPECT_GE(status, 15u) << "status frames in 1.5 s";
  EXPECT_GT(lit_status, 0u);
}

}  // namespace
