#pragma once
// Everything that draws on devices by itself (the game engines, the effect render loop) reaches
// them through this one narrow interface, so it can be built and tested without the
// application. The application implements it; tests record through it.
//
// The pure helpers that go with it are free functions: find_segment and _parse_hex
// (devices/wled.hpp), _resolve_url and host_of_url (devices/device_url.hpp).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/clock.hpp"
#include "util/json.hpp"

namespace velarix::devices {

class DevicePort {
 public:
  virtual ~DevicePort() = default;

  // The device's "/json/state" (GET, DEVICE_TIMEOUT_SEC); `device_url` is completed to a base
  // URL first ("http://" added when missing, trailing "/" removed). Throws on any failure.
  virtual Json wled_state(const std::string& device_url) = 0;
  // POST of `body` as JSON to the base URL of `device_url` followed by "/json/state"
  // (DEVICE_TIMEOUT_SEC); the reply is not examined. Throws when the call fails.
  virtual void wled_post_state(const std::string& device_url, const Json& body) = 0;
  // One DDP datagram to host:port with `data` at LED `first_led`. Throws when it cannot be sent.
  virtual void ddp_send(const std::string& host, std::int64_t port, std::int64_t first_led,
                        std::span<const std::uint8_t> data) = 0;
  // The URL of the device record with this identifier, or "" (absent, empty or unknown).
  virtual std::string resolve_device_url(const Json& device_id) const = 0;
  // Whether a game other than `exclude_game` ("contador", "taptap", or "" for none) holds the
  // device at exactly this URL text.
  virtual bool is_device_in_use_by_other(const std::string& device_url, std::string_view exclude_game) = 0;
  // One line for the log; never blocks.
  virtual void log(std::string line) = 0;
  virtual const WallClock& clock() const = 0;
};

}  // namespace velarix::devices
