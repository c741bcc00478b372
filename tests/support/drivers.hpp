#pragma once
// The device drivers in tests, without the application.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "devices/driver_io.hpp"
#include "util/clock.hpp"
#include "util/log_sink.hpp"
#include "util/stop_event.hpp"

namespace velarix::test {

// A log that keeps nothing.
inline LogSink no_log() {
  return [](std::string) {};
}

// The drivers the application uses, with each DDP frame sent to `udp_port` of the host it was
// meant for instead of the port it names (4048), so a UdpReceiver on a free port gets it.
class DdpRedirectPort final : public devices::DriverIo {
 public:
  explicit DdpRedirectPort(int udp_port);
  ~DdpRedirectPort() override;
  void ddp_send(const std::string& host, std::int64_t port, std::int64_t first_led,
                std::span<const std::uint8_t> data) override;

  // Set once a frame named a port other than the DDP default.
  std::atomic<bool> wrong_port{false};

 private:
  int udp_port_;
  StopEvent cancel_;
};

// The device drivers without the application: a stop signal that cancels every call, and the
// lines they log (the DDP sender's and the Tasmota action's), as the application would show them.
struct DriversHarness {
  explicit DriversHarness(const WallClock& clock = system_clock());
  StopEvent stop;
  LogSink log;
  devices::DriverIo drivers;
  // The log lines since the last call.
  std::vector<std::string> take_logs();

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace velarix::test
