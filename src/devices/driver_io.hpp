#pragma once
// The device interface over the real drivers: state reads and posts through the HTTP client,
// frames through a DdpSender. The application, the effects lab and the tests use it.
#include "devices/ddp.hpp"
#include "devices/device_io.hpp"
#include "util/log_sink.hpp"
#include "util/stop_event.hpp"

namespace velarix::devices {

class DriverIo : public DeviceIo {
 public:
  // `cancel`, when set, ends every request in flight at once. The "DDP udp" lines of the
  // sender go to `log` unless `log_sends` is false.
  DriverIo(LogSink log, const WallClock& clock, const StopEvent* cancel, bool log_sends = true);

  Json wled_state(const std::string& device_url) override;
  void wled_post_state(const std::string& device_url, const Json& body) override;
  void ddp_send(const std::string& host, std::int64_t port, std::int64_t first_led,
                std::span<const std::uint8_t> data) override;

  DdpSender ddp;

 private:
  const StopEvent* cancel_;
};

}  // namespace velarix::devices
