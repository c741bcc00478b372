#include "devices/driver_io.hpp"

#include "devices/wled.hpp"

namespace velarix::devices {

namespace {
Json url_command(const std::string& device_url) { return Json{{"url", device_url}}; }
}  // namespace

DriverIo::DriverIo(LogSink log, const WallClock& clock, const StopEvent* cancel, bool log_sends)
    : ddp(log_sends ? std::move(log) : LogSink([](std::string) {}), clock), cancel_(cancel) {}

Json DriverIo::wled_state(const std::string& device_url) {
  return wled_get_state(nullptr, url_command(device_url), cancel_);
}

void DriverIo::wled_post_state(const std::string& device_url, const Json& body) {
  send_wled(nullptr, url_command(device_url), body, cancel_);
}

void DriverIo::ddp_send(const std::string& host, std::int64_t port, std::int64_t first_led,
                        std::span<const std::uint8_t> data) {
  ddp.send_udp(host, port, static_cast<double>(first_led), data);
}

}  // namespace velarix::devices
