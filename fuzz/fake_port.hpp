#pragma once
// A device port for the fuzz targets that draw: it answers every "/json/state" read with the
// state it was given (or fails it), and checks every DDP Frame handed to it the way the wire
// would: whole LEDs, and no more than one datagram carries. Nothing leaves the process.
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/ddp.hpp"
#include "devices/device_io.hpp"
#include "games/arbiter.hpp"
#include "games/engine_core.hpp"
#include "util/log_sink.hpp"
#include "fuzz_values.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

namespace velarix::fuzz {

class FakePort final : public devices::DeviceIo, public games::Arbiter {
 public:
  explicit FakePort(double now_sec) : clock_(now_sec) {}

  Json wled_state(const devices::DeviceAddress&) override {
    ++state_reads;
    if (state_fails) throw std::runtime_error("sin respuesta");
    return device_state;
  }
  void wled_post_state(const devices::DeviceAddress&, const Json& body) override {
    if (!body.is_object()) fail("a POST body that is not an object");
    ++posts;
  }
  void ddp_send(const devices::DeviceAddress&, std::int64_t, std::int64_t, std::span<const std::uint8_t> data) override {
    if (data.size() % 3 != 0) fail("a Frame of part of an LED");
    if (data.size() / 3 > static_cast<std::size_t>(devices::DDP_MAX_LEDS)) fail("a Frame longer than a datagram");
    ++frames;
  }
  // Only the command actions make these calls, and none runs on this port.
  Json wled_info(const devices::DeviceAddress&) override { fail("an info read from a drawing pass"); }
  Json wled_effects(const devices::DeviceAddress&) override { fail("an effects read from a drawing pass"); }
  long tasmota_command(const devices::DeviceAddress&, const std::string&, const std::optional<net::BasicAuth>&) override {
    fail("a Tasmota command from a drawing pass");
  }
  net::Response http_call(const devices::HttpCall&) override { fail("an HTTP call from a drawing pass"); }
  // The other game: it holds every device or none.
  void join(std::string, Holds) override {}
  void leave(std::string_view) override {}
  bool is_device_in_use_by_other(const std::string&, std::string_view) const override { return in_use_by_other; }
  const WallClock& clock() const { return clock_; }
  void clock_at(double sec) { clock_.set(sec); }
  LogSink log_sink() {
    return [this](std::string) { ++logs; };
  }
  // A game drawing on this port: every "deviceId" that is a text names one device.
  games::EngineDeps engine_deps() {
    return {*this, *this, [](const Json& id) { return id.is_string() ? std::string("http://127.0.0.1:1") : std::string(); },
            log_sink(), clock_};
  }

  Json device_state = Json::object();
  bool state_fails = false;
  bool in_use_by_other = false;
  std::size_t state_reads = 0, posts = 0, frames = 0, logs = 0;

 private:
  ManualClock clock_;
};

// A WLED "/json/state" with up to five segments whose bounds sit on the edges: up to a
// datagram's worth of LEDs and one past it, empty, reversed, negative, or not numbers at all.
inline Json loose_device_state(FuzzedDataProvider& in) {
  static const std::vector<std::string> SEGMENT_KEYS = {"id", "start", "stop", "len", "on", "col", "fx"};
  Json segments = Json::array();
  for (int n = in.ConsumeIntegralInRange<int>(0, 5); n > 0; --n) {
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
      segments.push_back(loose_value(in, SEGMENT_KEYS));
      continue;
    }
    Json segment = Json::object();
    if (in.ConsumeBool()) segment["id"] = in.ConsumeIntegralInRange<int>(-1, 4);
    std::int64_t start = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int64_t>(0, 400) : edge_int(in);
    // Long segments are rarer: a pass over them costs milliseconds a Frame under the sanitizers.
    std::int64_t span = in.ConsumeIntegralInRange<int>(0, 3) != 0
                            ? in.ConsumeIntegralInRange<std::int64_t>(-2, 300)
                            : in.ConsumeIntegralInRange<std::int64_t>(-2, devices::DDP_MAX_LEDS + 1);
    segment["start"] = start;
    std::int64_t stop = 0;
    segment["stop"] = __builtin_add_overflow(start, span, &stop) ? Json(edge_int(in)) : Json(stop);
    if (in.ConsumeIntegralInRange<int>(0, 5) == 0) segment[in.ConsumeBool() ? "start" : "stop"] = loose_text(in);
    if (in.ConsumeIntegralInRange<int>(0, 5) == 0) segment.erase(in.ConsumeBool() ? "start" : "stop");
    segments.push_back(std::move(segment));
  }
  Json state = {{"on", true}, {"bri", 128}};
  switch (in.ConsumeIntegralInRange<int>(0, 9)) {
    case 0: return loose_value(in, {"seg", "on", "bri"});
    case 1: state["seg"] = loose_value(in, SEGMENT_KEYS); return state;
    default: state["seg"] = std::move(segments); return state;
  }
}

}  // namespace velarix::fuzz
