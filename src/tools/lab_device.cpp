#include "tools/lab_device.hpp"

#include "devices/wled.hpp"

namespace velarix::tools {

namespace {
Json url_command(const std::string& device_url) { return Json{{"url", device_url}}; }
}  // namespace

// The sender's own "DDP udp" lines are left out: `play` says once where it streams to, and
// counts the frames at the end.
LabDevice::LabDevice(std::ostream& log, const StopEvent& stop)
    : log_(log), stop_(stop), ddp_([](std::string) {}, system_clock()) {}

Json LabDevice::wled_state(const std::string& device_url) {
  return devices::wled_get_state(nullptr, url_command(device_url), &stop_);
}

void LabDevice::wled_post_state(const std::string& device_url, const Json& body) {
  devices::send_wled(nullptr, url_command(device_url), body, &stop_);
}

void LabDevice::ddp_send(const std::string& host, std::int64_t port, std::int64_t first_led,
                         std::span<const std::uint8_t> data) {
  ddp_.send_udp(host, port, static_cast<double>(first_led), data);
  frames_sent_.fetch_add(1);
}

void LabDevice::log(std::string line) {
  std::lock_guard guard(log_mutex_);
  if (line == last_line_) {
    ++repeats_;
    return;
  }
  if (repeats_ > 0) log_ << "(the line above came " << repeats_ << " more times)\n";
  repeats_ = 0;
  log_ << line << '\n' << std::flush;
  last_line_ = std::move(line);
}

void LabDevice::flush_log() {
  std::lock_guard guard(log_mutex_);
  if (repeats_ > 0) log_ << "(the line above came " << repeats_ << " more times)\n" << std::flush;
  repeats_ = 0;
}

const WallClock& LabDevice::clock() const { return system_clock(); }

}  // namespace velarix::tools
