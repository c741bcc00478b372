#include "tools/lab_device.hpp"

namespace velarix::tools {

// The sender's own "DDP udp" lines are left out: `play` says once where it streams to, and
// counts the frames at the end.
LabDevice::LabDevice(std::ostream& log, const StopEvent& stop)
    : DriverPort([](std::string) {}, system_clock(), &stop, false), log_(log) {}

void LabDevice::ddp_send(const std::string& host, std::int64_t port, std::int64_t first_led,
                         std::span<const std::uint8_t> data) {
  DriverPort::ddp_send(host, port, first_led, data);
  frames_sent_.fetch_add(1);
  if (preview_) preview_(data);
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

}  // namespace velarix::tools
