#pragma once
// Everything that draws on devices by itself (the game engines, the effect render loop) reaches
// them through this one narrow interface, so it can be built and tested without the drivers.
// The drivers implement it (DriverIo); tests record through it.
//
// The pure helpers that go with it are free functions: find_segment and _parse_hex
// (devices/wled.hpp), _resolve_url and host_of_url (devices/device_url.hpp).
#include <cstdint>
#include <span>
#include <string>

#include "util/json.hpp"

namespace velarix::devices {

class DeviceIo {
 public:
  virtual ~DeviceIo() = default;

  // The device's "/json/state" (GET, DEVICE_TIMEOUT_SEC); `device_url` is completed to a base
  // URL first ("http://" added when missing, trailing "/" removed). Throws on any failure.
  virtual Json wled_state(const std::string& device_url) = 0;
  // POST of `body` as JSON to the base URL of `device_url` followed by "/json/state"
  // (DEVICE_TIMEOUT_SEC); the reply is not examined. Throws when the call fails.
  virtual void wled_post_state(const std::string& device_url, const Json& body) = 0;
  // One DDP datagram to host:port with `data` at LED `first_led`. Throws when it cannot be sent.
  virtual void ddp_send(const std::string& host, std::int64_t port, std::int64_t first_led,
                        std::span<const std::uint8_t> data) = 0;
};

}  // namespace velarix::devices
