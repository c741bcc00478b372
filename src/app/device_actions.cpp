// The device actions of the application: each delegates to its driver in devices/, giving it
// the application's stop signal (so closing ends a call at once) and its log.
#include "app/connector_app.hpp"
#include "devices/device_url.hpp"
#include "devices/http_action.hpp"
#include "devices/tasmota.hpp"
#include "devices/wled.hpp"
#include "effects/effect_commands.hpp"

namespace velarix {

// Both DDP calls go through the one ddp object and take no stop signal as an argument, unlike the
// calls below.
void ConnectorApp::_ddp_send_udp(const std::string& host, std::int64_t port, double offset,
                                 std::span<const std::uint8_t> data) {
  ddp.send_udp(host, port, offset, data);
}

Json ConnectorApp::_ddp_send(const Json* device, const Json& command) { return ddp.ddp_send(device, command); }

void ConnectorApp::_send_wled(const Json* device, const Json& command, const Json& state) {
  devices::send_wled(device, command, state, &stop_event);
}

Json ConnectorApp::_wled_get_info(const Json* device, const Json& command) {
  return devices::wled_get_info(device, command, &stop_event);
}

Json ConnectorApp::_wled_get_state(const Json* device, const Json& command) {
  return devices::wled_get_state(device, command, &stop_event);
}

Json ConnectorApp::_wled_segments(const Json* device, const Json& command) {
  return devices::wled_segments(device, command, &stop_event);
}

long ConnectorApp::_send_tasmota(const Json* device, const Json& command, const Json& cmnd, const Json& auth) {
  // The callback holds a bare `this`, so it must not be called once the application object is
  // gone.
  return devices::send_tasmota(device, command, cmnd, auth, &stop_event, [this](std::string line) { log(std::move(line)); });
}

// Takes no device: whatever the request needs has to be in `command`.
Json ConnectorApp::_send_http(const Json& command) { return devices::send_http(command, &stop_event); }

void ConnectorApp::_wled_apply_effect(const Json* device, const Json& data) {
  // Applying and restoring are given the same active_effects registry, so a restore works on the
  // records that the apply had at hand.
  effects::_wled_apply_effect(*this, active_effects, device, data);
}

void ConnectorApp::_wled_restore_segment(const Json* device, const Json& data, const Json& segment) {
  effects::_wled_restore_segment(*this, active_effects, device, data, segment);
}

// `exclude_game` is the game that asks, so its own hold does not count against it: "contador"
// checks only taptap, and a name that is neither checks both engines. The answer describes the
// moment of the check and reserves nothing.
bool ConnectorApp::is_device_in_use_by_other(const std::string& device_url, std::string_view exclude_game) {
  if (device_url.empty()) return false;
  // One engine lock at a time, never two together.
  if (exclude_game != "contador" && contador && contador->holds_device(device_url)) return true;
  // The pointer test lets this be asked while an engine does not exist; such an engine holds no
  // device.
  if (exclude_game != "taptap" && taptap && taptap->holds_device(device_url)) return true;
  return false;
}

}  // namespace velarix
