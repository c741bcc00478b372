#include "devices/device_actions.hpp"

#include "devices/http_action.hpp"
#include "devices/tasmota.hpp"
#include "devices/wled.hpp"
#include "util/json_rules.hpp"

namespace velarix::devices {

CommandActions device_actions(DriverIo& drivers, const StopEvent* cancel, LogSink log) {
  using T = CommandTarget;
  return {
      {"wled_state", T::device,
       [cancel](const Json* device, const Json& command) {
         send_wled(device, command, value_or(command, "state", Json::object()), cancel);
         return Json();
       }},
      {"wled_get_info", T::device, [cancel](const Json* d, const Json& c) { return wled_get_info(d, c, cancel); }},
      {"wled_get_state", T::device, [cancel](const Json* d, const Json& c) { return wled_get_state(d, c, cancel); }},
      {"wled_segments", T::device, [cancel](const Json* d, const Json& c) { return wled_segments(d, c, cancel); }},
      {"tasmota_cmnd", T::device,
       [cancel, log](const Json* device, const Json& command) {
         long status =
             send_tasmota(device, command, value_or(command, "cmnd", ""), value_or(command, "auth", nullptr), cancel, log);
         return Json{{"status", status}};
       }},
      {"ddp_send", T::device, [&drivers](const Json* d, const Json& c) { return drivers.ddp.ddp_send(d, c); }},
      {"http", T::http, [cancel](const Json*, const Json& c) { return send_http(c, cancel); }},
  };
}

}  // namespace velarix::devices
