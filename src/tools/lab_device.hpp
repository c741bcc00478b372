#pragma once
// The device side of `play`: the connector's own WLED and DDP drivers behind the narrow interface
// the render loop draws through, with the log on standard error.
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <mutex>
#include <ostream>
#include <string>

#include "devices/driver_io.hpp"
#include "util/clock.hpp"
#include "util/repeat_fold.hpp"
#include "util/stop_event.hpp"

namespace velarix::tools {

// No device list and no games here: the drivers as they are, with a log and a frame count.
class LabDevice final : public devices::DriverIo {
 public:
  // Requests in flight end at once when `stop` is set.
  LabDevice(std::ostream& log, const StopEvent& stop);

  void ddp_send(const devices::DeviceAddress& device, std::int64_t port, std::int64_t first_led,
                std::span<const std::uint8_t> data) override;
  // A line equal to the one before is counted, not repeated: a renderer that fails on a
  // segment fails on every pass, twenty times a second.
  void log(std::string line);
  // The same as a sink for the render loop.
  LogSink log_sink() {
    return [this](std::string line) { log(std::move(line)); };
  }
  const WallClock& clock() const { return system_clock(); }

  std::int64_t frames_sent() const { return frames_sent_.load(); }
  // Called with every Frame after it is sent, to show it.
  void set_preview(std::function<void(std::span<const std::uint8_t>)> preview) { preview_ = std::move(preview); }
  // Says how often the last line came again since it was shown, if it did.
  void flush_log();

 private:
  std::ostream& log_;
  std::atomic<std::int64_t> frames_sent_{0};
  std::function<void(std::span<const std::uint8_t>)> preview_;
  std::mutex log_mutex_;
  RepeatFold fold_;
};

}  // namespace velarix::tools
