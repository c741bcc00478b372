/*
 * Runs the device drivers without the application: one class sends DDP frames to a test's port,
 * the other finds actions by name and collects their log lines under a mutex.
 */
#include "support/drivers.hpp"

#include <stdexcept>

#include "util/log_text.hpp"

namespace velarix::test {

DdpRedirectPort::DdpRedirectPort(int udp_port)
    : DriverIo([](std::string) {}, system_clock(), &cancel_), udp_port_(udp_port) {}

// Runs before cancel_ is destroyed, which happens ahead of the DriverIo base that was given its
// address.
DdpRedirectPort::~DdpRedirectPort() { cancel_.set(); }

void DdpRedirectPort::ddp_send(const devices::DeviceAddress& device, std::int64_t port, std::int64_t first_led,
                               std::span<const std::uint8_t> data) {
  // Only recorded, since the frame goes to udp_port_ either way.
  if (port != devices::DDP_PORT_DEFAULT) wrong_port = true;
  DriverIo::ddp_send(device, udp_port_, first_led, data);
}

DriversHarness::DriversHarness(const WallClock& clock)
    : log([this](std::string line) {
        std::lock_guard guard(mutex_);
        lines_.push_back(one_line(line));
      }),
      drivers(log, clock, &stop),
      actions(devices::device_actions(drivers, log, clock)) {}

Json DriversHarness::run(const std::string& name, const Json* device, const Json& command) {
  for (const auto& action : actions)
    if (action.name == name) return action.run(device, command);
  throw std::logic_error("no device action " + name);
}

std::vector<std::string> DriversHarness::take_logs() {
  std::lock_guard guard(mutex_);
  return std::exchange(lines_, {});
}

}  // namespace velarix::test
