/*
 * Maps each device call onto one HTTP request or one DDP datagram. The WLED reads share get_json,
 * while posts, Tasmota commands and free HTTP calls fill in a request of their own. The HTTP calls
 * all carry the same cancel event, so one stop reaches them all; DDP sends do not take it.
 */
#include "devices/driver_io.hpp"

#include "devices/tasmota.hpp"
#include "util/json_reader.hpp"

namespace velarix::devices {

// The sender calls its sink without testing it, so silence needs a function that discards the
// line, not an empty one.
DriverIo::DriverIo(LogSink log, const WallClock& clock, const StopEvent* cancel, bool log_sends)
    : ddp_(log_sends ? std::move(log) : LogSink([](std::string) {}), clock), cancel_(cancel) {}

Json DriverIo::get_json(const DeviceAddress& device, const char* path) {
  // Plain joining relies on the base URL having no trailing "/", so the path must bring the
  // leading one.
  net::Response reply = net::get(device.base_url() + path, DEVICE_TIMEOUT_SEC, cancel_);
  // Whatever the status: WLED answers errors in JSON too, and the caller wants to see them.
  return read_json(reply.body);
}

Json DriverIo::wled_state(const DeviceAddress& device) { return get_json(device, WLED_STATE_PATH); }

Json DriverIo::wled_info(const DeviceAddress& device) { return get_json(device, WLED_INFO_PATH); }

Json DriverIo::wled_effects(const DeviceAddress& device) { return get_json(device, WLED_EFFECTS_PATH); }

void DriverIo::wled_post_state(const DeviceAddress& device, const Json& body) {
  net::Request request;
  request.method = "POST";
  request.url = device.base_url() + WLED_STATE_PATH;
  request.timeout_sec = DEVICE_TIMEOUT_SEC;
  request.cancel = cancel_;
  // Only null means no body: an empty object is still posted, as "{}".
  if (!body.is_null()) {
    request.body = body.dump();
    request.content_type = "application/json";
  }
  // The reply is not examined: an answer of any status means the device took the call.
  net::perform(request);
}

void DriverIo::ddp_send(const DeviceAddress& device, std::int64_t port, std::int64_t first_led,
                        std::span<const std::uint8_t> data) {
  ddp_.send_udp(device.host(), port, first_led, data);
}

long DriverIo::tasmota_command(const DeviceAddress& device, const std::string& command,
                               const std::optional<net::BasicAuth>& auth) {
  net::Request request;
  // Only the command is encoded, which keeps a space or "&" in it inside the one query value.
  request.url = device.base_url() + TASMOTA_COMMAND_PATH + tasmota_percent_encode(command);
  request.timeout_sec = DEVICE_TIMEOUT_SEC;
  request.cancel = cancel_;
  request.auth = auth;
  return net::perform(request).status;
}

net::Response DriverIo::http_call(const HttpCall& call) {
  net::Request request;
  request.url = call.url;
  request.method = call.method;
  if (!call.json.is_null()) {
    request.body = call.json.dump();
    request.content_type = "application/json";
  }
  request.timeout_sec = HTTP_ACTION_TIMEOUT_SEC;
  request.cancel = cancel_;
  return net::perform(request);
}

}  // namespace velarix::devices
