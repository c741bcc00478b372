#pragma once
// The narrow device interface over the real drivers: state reads and posts through the HTTP
// client, frames through a DdpSender. It knows no device list and no games (no URL resolves,
// no device is held) unless a subclass says otherwise: the application does, the effects lab
// and the tests use it as it is or nearly.
#include "devices/ddp.hpp"
#include "devices/device_port.hpp"
#include "util/log_sink.hpp"
#include "util/stop_event.hpp"

namespace velarix::devices {

class DriverPort : public DevicePort {
 public:
  // `cancel`, when set, ends every request in flight at once. The "DDP udp" lines of the
  // sender go to `log` unless `log_sends` is false.
  DriverPort(LogSink log, const WallClock& clock, const StopEvent* cancel, bool log_sends = true);

  Json wled_state(const std::string& device_url) override;
  void wled_post_state(const std::string& device_url, const Json& body) override;
  void ddp_send(const std::string& host, std::int64_t port, std::int64_t first_led,
                std::span<const std::uint8_t> data) override;
  std::string resolve_device_url(const Json&) const override { return ""; }
  bool is_device_in_use_by_other(const std::string&, std::string_view) override { return false; }
  void log(std::string line) override { log_(std::move(line)); }
  const WallClock& clock() const override { return clock_; }

  DdpSender ddp;

 private:
  LogSink log_;
  const WallClock& clock_;
  const StopEvent* cancel_;
};

}  // namespace velarix::devices
