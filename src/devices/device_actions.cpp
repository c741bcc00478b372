#include "devices/device_actions.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "devices/ddp.hpp"
#include "devices/tasmota.hpp"
#include "devices/wled.hpp"
#include "util/json_reader.hpp"
#include "util/json_rules.hpp"
#include "util/log_text.hpp"

namespace velarix::devices {

namespace {

// `wled_state`: the command's "state" (an empty object when missing; null posts no body).
void _send_wled(DeviceIo& io, const Json* device, const Json& command) {
  DeviceAddress address = device_address(device, command);
  io.wled_post_state(address, value_or(command, "state", Json::object()));
}

Json _wled_segments(DeviceIo& io, const Json* device, const Json& command) {
  DeviceAddress address = device_address(device, command);
  Json state = io.wled_state(address);
  Json effects = Json::array();
  try {
    Json names = io.wled_effects(address);
    // Effect names are optional decoration for the server's menus: anything but a list, or
    // no answer at all, leaves the list empty rather than failing the segments.
    if (names.is_array()) {
      for (std::size_t i = 0; i < names.size(); ++i) effects.push_back(Json{{"id", i}, {"name", names[i]}});
    }
  } catch (const std::exception&) {
  }
  Json out = Json::object();
  out["segments"] = _map_segments(state);
  out["effects"] = std::move(effects);
  return out;
}

// `tasmota_cmnd`: the address is worked out before the command is looked at; a status of 400
// and above fails, a success is logged.
Json _send_tasmota(DeviceIo& io, const LogSink& log, const Json* device, const Json& command) {
  DeviceAddress address = device_address(device, command);
  std::string normalized = normalize_tasmota_command(value_or(command, "cmnd", ""));
  if (normalized.empty()) throw std::runtime_error("cmnd vacio");
  long status = io.tasmota_command(address, normalized, tasmota_auth(value_or(command, "auth", nullptr)));
  if (status >= 400) throw std::runtime_error("tasmota status " + std::to_string(status));
  log("tasmota ok " + std::to_string(status));
  return Json{{"status", status}};
}

// `ddp_send`, its checks in this order: the address, "port" and "offset" as integers, "data"
// present and decoded, a host to send to.
class DdpSendAction {
 public:
  DdpSendAction(DeviceIo& io, LogSink log, const WallClock& clock) : io_(io), log_(std::move(log)), clock_(clock) {}

  Json operator()(const Json* device, const Json& command) {
    DeviceAddress address = device_address(device, command);
    std::int64_t port = command.contains("port") ? to_int(command["port"]) : DDP_PORT_DEFAULT;
    std::int64_t offset = command.contains("offset") ? to_int(command["offset"]) : 0;
    const Json& data = get_or_null(command, "data");
    if (is_empty(data)) throw std::runtime_error("data vacia");
    std::optional<std::vector<std::uint8_t>> frame = decode_ddp_data(data);
    if (!frame) throw std::runtime_error("data invalida");
    if (address.host().empty()) throw std::runtime_error("host invalido");
    io_.ddp_send(address, port, offset, *frame);
    if (take_log_turn(last_ddp_log_, clock_.now(), DDP_LOG_INTERVAL_SEC))
      log_("DDP send host=" + cut_for_log(address.host()) + " port=" + std::to_string(port) +
           " bytes=" + std::to_string(frame->size()));
    return Json{{"sent", true}};
  }

 private:
  DeviceIo& io_;
  LogSink log_;
  const WallClock& clock_;
  std::atomic<double> last_ddp_log_{0.0};
};

// `http`: "url" as received, "method" (GET when absent) in upper case, "json" as the body when
// present and not null. The reply's JSON, or {"status": <code>} when the body is not JSON.
Json _send_http(DeviceIo& io, const Json& command) {
  const Json& url = get_or_null(command, "url");
  if (is_empty(url)) throw std::runtime_error("url vacia");
  if (!url.is_string()) throw std::runtime_error("url inválida");

  HttpCall call;
  call.url = url.get<std::string>();  // as received: not completed like a device URL
  if (command.contains("method")) {
    if (!command["method"].is_string()) throw std::runtime_error("método http inválido");
    call.method = command["method"].get<std::string>();
  }
  std::transform(call.method.begin(), call.method.end(), call.method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Every present, non-null "json" is a body, falsy ones included: {} and 0 are real payloads.
  call.json = get_or_null(command, "json");

  net::Response reply = io.http_call(call);
  try {
    return read_json(reply.body);
  } catch (const JsonError& e) {
    // Too deep or too large to carry back is a failure of the call; anything else that is not
    // JSON is an ordinary reply described by its status.
    if (e.over_limit()) throw;
    return Json{{"status", reply.status}};
  }
}

}  // namespace

CommandActions device_actions(DeviceIo& io, LogSink log, const WallClock& clock) {
  using T = CommandTarget;
  auto ddp_send = std::make_shared<DdpSendAction>(io, log, clock);
  return {
      {"wled_state", T::device,
       [&io](const Json* device, const Json& command) {
         _send_wled(io, device, command);
         return Json();
       }},
      {"wled_get_info", T::device,
       [&io](const Json* d, const Json& c) { return io.wled_info(device_address(d, c)); }},
      {"wled_get_state", T::device,
       [&io](const Json* d, const Json& c) { return io.wled_state(device_address(d, c)); }},
      {"wled_segments", T::device, [&io](const Json* d, const Json& c) { return _wled_segments(io, d, c); }},
      {"tasmota_cmnd", T::device,
       [&io, log](const Json* d, const Json& c) { return _send_tasmota(io, log, d, c); }},
      {"ddp_send", T::device, [ddp_send](const Json* d, const Json& c) { return (*ddp_send)(d, c); }},
      {"http", T::http, [&io](const Json*, const Json& c) { return _send_http(io, c); }},
  };
}

}  // namespace velarix::devices
