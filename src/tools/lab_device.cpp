#include "tools/lab_device.hpp"

#include <limits>

namespace velarix::tools {

namespace {

std::string came_again(const std::string&, long long count) {
  return "(the line above came " + std::to_string(count) + " more times)";
}

}  // namespace

// The sender's own "DDP udp" lines are left out: `play` says once where it streams to, and
// counts the frames at the end.
LabDevice::LabDevice(std::ostream& log, const StopEvent& stop)
    : DriverIo([](std::string) {}, system_clock(), &stop, false),
      log_(log),
      // Without an interval: a repeat is only ever told when another line comes, or at the end.
      fold_(std::numeric_limits<double>::infinity(), came_again) {}

void LabDevice::ddp_send(const devices::DeviceAddress& device, std::int64_t port, std::int64_t first_led,
                         std::span<const std::uint8_t> data) {
  DriverIo::ddp_send(device, port, first_led, data);
  frames_sent_.fetch_add(1);
  if (preview_) preview_(data);
}

void LabDevice::log(std::string line) {
  std::lock_guard guard(log_mutex_);
  for (const auto& out : fold_.offer("", line, 0)) log_ << out << '\n';
  log_ << std::flush;
}

void LabDevice::flush_log() {
  std::lock_guard guard(log_mutex_);
  if (auto out = fold_.end("")) log_ << *out << '\n' << std::flush;
}

}  // namespace velarix::tools
