#pragma once
// The device side of `play`: the connector's own WLED and DDP drivers behind the narrow port the
// render loop draws through, with the log on standard error.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

#include "devices/ddp.hpp"
#include "devices/device_port.hpp"
#include "util/stop_event.hpp"

namespace velarix::tools {

class LabDevice final : public devices::DevicePort {
 public:
  // Requests in flight end at once when `stop` is set.
  LabDevice(std::ostream& log, const StopEvent& stop);

  Json wled_state(const std::string& device_url) override;
  void wled_post_state(const std::string& device_url, const Json& body) override;
  void ddp_send(const std::string& host, std::int64_t port, std::int64_t first_led,
                std::span<const std::uint8_t> data) override;
  // No device list and no games here.
  std::string resolve_device_url(const Json&) const override { return ""; }
  bool is_device_in_use_by_other(const std::string&, std::string_view) override { return false; }
  // A line equal to the one before is counted, not repeated: a renderer that fails on a
  // segment fails on every pass, twenty times a second.
  void log(std::string line) override;
  const WallClock& clock() const override;

  std::int64_t frames_sent() const { return frames_sent_.load(); }
  // Says how often the last line came again since it was shown, if it did.
  void flush_log();

 private:
  std::ostream& log_;
  const StopEvent& stop_;
  devices::DdpSender ddp_;
  std::atomic<std::int64_t> frames_sent_{0};
  std::mutex log_mutex_;
  std::string last_line_;
  std::int64_t repeats_ = 0;
};

}  // namespace velarix::tools
