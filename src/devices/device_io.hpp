#pragma once
// The one way to a device. The command actions parse what the server sends into these calls
// (device_actions.hpp); the game engines and the effect render loop draw through them. The
// drivers implement it (DriverIo); tests and benchmarks put fakes in its place, and the render
// loop can be handed another implementation without changing what it draws.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devices/device_address.hpp"
#include "devices/wled.hpp"
#include "net/http_client.hpp"
#include "util/json.hpp"

namespace velarix::devices {

// HTTP time-out of every call towards a device.
inline constexpr double DEVICE_TIMEOUT_SEC = 3;
// HTTP time-out of a call made on the server's behalf (HttpCall).
inline constexpr double HTTP_ACTION_TIMEOUT_SEC = 5;

// Any HTTP call the server describes: `method` (an HTTP token) to `url` exactly as given (only
// http and https are spoken), with `json` as the body and the JSON content type unless it is
// null.
struct HttpCall {
  std::string method = "GET";
  std::string url;
  Json json;
};

class DeviceIo {
 public:
  virtual ~DeviceIo() = default;

  // ---- WLED's JSON API, DEVICE_TIMEOUT_SEC per call. Each throws when the call fails.

  // The device's "/json/state", parsed whatever the status (WLED answers errors in JSON too);
  // a body that is not JSON fails with the reader's text.
  virtual Json wled_state(const DeviceAddress& device) = 0;
  // The bounds of the segments `ids` as the device reports them now, from one state read; one
  // lookup per id, in order. Throws only as wled_state throws. This reads the state through
  // wled_state and looks the segments up in it; an implementation may read only the bounds.
  virtual std::vector<SegmentLookup> wled_segment_bounds(const DeviceAddress& device,
                                                         std::span<const std::int64_t> ids);
  // POST of `body` as JSON to "/json/state" (no body when it is null); the reply is not
  // examined: an answer of any status means the device took it.
  virtual void wled_post_state(const DeviceAddress& device, const Json& body) = 0;
  // "/json/info" and "/json/effects", parsed whatever the status.
  virtual Json wled_info(const DeviceAddress& device) = 0;
  virtual Json wled_effects(const DeviceAddress& device) = 0;

  // ---- DDP: one datagram to the device's host at `port`, with `data` at LED `first_led`
  // (negatives as 0). Throws when it cannot be sent (no host, a port outside 0-65535, a name
  // that does not resolve, a datagram too long).
  virtual void ddp_send(const DeviceAddress& device, std::int64_t port, std::int64_t first_led,
                        std::span<const std::uint8_t> data) = 0;

  // ---- Tasmota: GET of the console command `command` (a normalised, non-empty command line),
  // percent-encoded behind "/cm?cmnd=", with basic credentials when given; DEVICE_TIMEOUT_SEC.
  // The reply's HTTP status, whatever it is. Throws when the call fails.
  virtual long tasmota_command(const DeviceAddress& device, const std::string& command,
                               const std::optional<net::BasicAuth>& auth) = 0;

  // ---- Any HTTP call, HTTP_ACTION_TIMEOUT_SEC: the reply's status and body, whatever the
  // status. Throws when no reply comes (a refused scheme or method, a failed connection, a
  // time-out, a body over the client's bound).
  virtual net::Response http_call(const HttpCall& call) = 0;
};

}  // namespace velarix::devices
