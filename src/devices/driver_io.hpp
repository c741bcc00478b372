#pragma once
// The device interface over the real drivers: WLED, Tasmota and any HTTP call through the HTTP
// client, frames through a DdpSender. The application, the effects lab and the tests use it.
#include "devices/ddp.hpp"
#include "devices/device_io.hpp"
#include "util/clock.hpp"
#include "util/log_sink.hpp"
#include "util/stop_event.hpp"

namespace velarix::devices {

class DriverIo : public DeviceIo {
 public:
  // `cancel`, when set, ends every request in flight at once. The "DDP udp" lines of the
  // sender go to `log` unless `log_sends` is false.
  DriverIo(LogSink log, const WallClock& clock, const StopEvent* cancel, bool log_sends = true);

  Json wled_state(const DeviceAddress& device) override;
  void wled_post_state(const DeviceAddress& device, const Json& body) override;
  Json wled_info(const DeviceAddress& device) override;
  Json wled_effects(const DeviceAddress& device) override;
  void ddp_send(const DeviceAddress& device, std::int64_t port, std::int64_t first_led,
                std::span<const std::uint8_t> data) override;
  long tasmota_command(const DeviceAddress& device, const std::string& command,
                       const std::optional<net::BasicAuth>& auth) override;
  net::Response http_call(const HttpCall& call) override;

 private:
  Json get_json(const DeviceAddress& device, const char* path);

  DdpSender ddp_;
  const StopEvent* cancel_;
};

}  // namespace velarix::devices
