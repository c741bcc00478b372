#pragma once
// The device drivers in tests, without the application.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/device_actions.hpp"
#include "devices/driver_io.hpp"
#include "util/command_action.hpp"
#include "util/clock.hpp"
#include "util/log_sink.hpp"
#include "util/stop_event.hpp"

namespace velarix::test {

// A log that keeps nothing.
inline LogSink no_log() {
  return [](std::string) {};
}

// The base of fakes of what draws (the engines, the render loop): the state read, the post and
// the frames are the fake's own; the calls only the command actions make fail.
class DrawingPort : public devices::DeviceIo {
 public:
  Json wled_info(const devices::DeviceAddress&) override { throw std::logic_error("wled_info"); }
  Json wled_effects(const devices::DeviceAddress&) override { throw std::logic_error("wled_effects"); }
  long tasmota_command(const devices::DeviceAddress&, const std::string&,
                       const std::optional<net::BasicAuth>&) override {
    throw std::logic_error("tasmota_command");
  }
  net::Response http_call(const devices::HttpCall&) override { throw std::logic_error("http_call"); }
};

// The drivers the application uses, with each DDP frame sent to `udp_port` of the host it was
// meant for instead of the port it names (4048), so a UdpReceiver on a free port gets it.
class DdpRedirectPort final : public devices::DriverIo {
 public:
  explicit DdpRedirectPort(int udp_port);
  ~DdpRedirectPort() override;
  void ddp_send(const devices::DeviceAddress& device, std::int64_t port, std::int64_t first_led,
                std::span<const std::uint8_t> data) override;

  // Set once a frame named a port other than the DDP default.
  std::atomic<bool> wrong_port{false};

 private:
  int udp_port_;
  StopEvent cancel_;
};

// The device drivers without the application: a stop signal that cancels every call, the device
// actions over them, and the lines both log (the DDP sender's, the Tasmota and DDP actions'), as
// the application would show them.
struct DriversHarness {
  explicit DriversHarness(const WallClock& clock = system_clock());
  StopEvent stop;
  LogSink log;
  devices::DriverIo drivers;
  CommandActions actions;
  // Runs the action `name` as the dispatcher would: its data, or the exception it fails with.
  Json run(const std::string& name, const Json* device, const Json& command);
  Json run(const std::string& name, const Json& command) { return run(name, nullptr, command); }
  // The log lines since the last call.
  std::vector<std::string> take_logs();

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace velarix::test
