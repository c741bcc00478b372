/*
 * Serves callers that hold plain URLs and host names: WLED calls go to the free WLED functions
 * with the shared cancel event, and frames go to the DDP sender.
 */
#include "devices/driver_port.hpp"

#include "devices/wled.hpp"

namespace velarix::devices {

namespace {
Json url_command(const std::string& device_url) { return Json{{"url", device_url}}; }
}  // namespace

// The sender's sink captures this object, so the port must stay at the same address for as long as
// the sender may log.
DriverPort::DriverPort(LogSink log, const WallClock& clock, const StopEvent* cancel, bool log_sends)
    : ddp(log_sends ? LogSink([this](std::string line) { this->log(std::move(line)); }) : LogSink([](std::string) {}),
          clock),
      log_(std::move(log)),
      clock_(clock),
      cancel_(cancel) {}

Json DriverPort::wled_state(const std::string& device_url) {
  return wled_get_state(nullptr, url_command(device_url), cancel_);
}

void DriverPort::wled_post_state(const std::string& device_url, const Json& body) {
  send_wled(nullptr, url_command(device_url), body, cancel_);
}

void DriverPort::ddp_send(const std::string& host, std::int64_t port, std::int64_t first_led,
                          std::span<const std::uint8_t> data) {
  ddp.send_udp(host, port, static_cast<double>(first_led), data);
}

}  // namespace velarix::devices
