// Every "connector-command" becomes exactly one "connector-result": the action's data, or the
// text of whatever failed inside it.
#include <exception>
#include <functional>
#include <string_view>

#include "app/connector_app.hpp"
#include "server/socketio_client.hpp"
#include "util/json_rules.hpp"

namespace velarix {

namespace {

using ActionFn = Json (*)(ConnectorApp& app, const Json* device, const Json& command);

struct Action {
  std::string_view name;
  ActionFn run;
};

// The value under `key`, or `fallback` when the key is absent (a present null stays null).
Json value_or(const Json& command, const char* key, Json fallback) {
  auto it = command.find(key);
  return it == command.end() ? std::move(fallback) : *it;
}

// Compared in this order, by exact name. Adding an action is one line here.
constexpr Action ACTIONS[] = {
    {"wled_state",
     [](ConnectorApp& app, const Json* device, const Json& command) {
       app._send_wled(device, command, value_or(command, "state", Json::object()));
       return Json();
     }},
    {"wled_get_info", [](ConnectorApp& app, const Json* device, const Json& command) { return app._wled_get_info(device, command); }},
    {"wled_get_state", [](ConnectorApp& app, const Json* device, const Json& command) { return app._wled_get_state(device, command); }},
    {"wled_segments", [](ConnectorApp& app, const Json* device, const Json& command) { return app._wled_segments(device, command); }},
    {"tasmota_cmnd",
     [](ConnectorApp& app, const Json* device, const Json& command) {
       long status = app._send_tasmota(device, command, value_or(command, "cmnd", ""), value_or(command, "auth", nullptr));
       return Json{{"status", status}};
     }},
    {"ddp_send", [](ConnectorApp& app, const Json* device, const Json& command) { return app._ddp_send(device, command); }},
    {"http", [](ConnectorApp& app, const Json*, const Json& command) { return app._send_http(command); }},
};

const Action* find_action(const Json& name) {
  if (!name.is_string()) return nullptr;
  const auto& text = name.get_ref<const std::string&>();
  for (const auto& action : ACTIONS)
    if (action.name == text) return &action;
  return nullptr;
}

}  // namespace

std::optional<Json> ConnectorApp::_find_device(const Json& device_id) const {
  DeviceList list = devices();
  for (const auto& record : *list) {
    // A record that is not an object has no "id" and so never matches.
    if (record.is_object() && record.contains("id") && record["id"] == device_id) return record;
  }
  return std::nullopt;
}

void ConnectorApp::_handle_command(const Json& payload) {
  if (!payload.is_object()) return;
  const Json action = value_or(payload, "action", "");
  const Json device_id = value_or(payload, "deviceId", "");
  std::optional<Json> device;
  if (!is_empty(device_id)) device = _find_device(device_id);
  log("Rx " + text_form(action) + " device=" + (is_empty(device_id) ? std::string("-") : text_form(device_id)));

  Json data;
  std::optional<std::string> error;
  try {
    const Action* entry = find_action(action);
    if (!entry) throw std::runtime_error("accion desconocida");
    data = entry->run(*this, device ? &*device : nullptr, payload);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "error desconocido";
  }
  if (error) {
    _send_result(payload, false, error, nullptr);
  } else {
    _send_result(payload, true, std::nullopt, data);
  }
}

void ConnectorApp::_send_result(const Json& command, bool ok, const std::optional<std::string>& error, const Json& data) {
  Json result = Json::object();
  result["requestId"] = value_or(command, "requestId", nullptr);
  result["ok"] = ok;
  result["error"] = error ? Json(*error) : Json();
  result["data"] = ok ? data : Json();
  result["ts"] = wall_clock.now_ms();
  try {
    if (sio) sio->emit("connector-result", result);
  } catch (const std::exception&) {
    // The link dropped while the action ran: the result is dropped with it.
  }
}

}  // namespace velarix
