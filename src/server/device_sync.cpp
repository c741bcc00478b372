// The two plain-HTTP loops beside the Socket.IO link: the device list refresh and the health
// ping. Neither ever logs a failure: a failed refresh keeps the list, a failed ping reads as
// "perdida".
#include <chrono>

#include "app/connector_app.hpp"
#include "devices/http_client.hpp"
#include "server/link_health.hpp"
#include "server/socketio_client.hpp"
#include "util/json_rules.hpp"

namespace velarix {

std::string compute_quality(std::optional<double> rtt_ms, bool ok) {
  if (!ok || !rtt_ms) return "perdida";
  if (*rtt_ms < 150) return "excelente";
  if (*rtt_ms < 400) return "buena";
  if (*rtt_ms < 1000) return "baja";
  return "perdida";
}

std::string canonical_text(const Json& value) {
  // nlohmann::json keeps object keys sorted, so converting is the sorting.
  return nlohmann::json(value).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

void ConnectorApp::_refresh_devices_once() {
  try {
    http::Response reply = http::get(server_url + "/perifericos/api/devices", DEVICES_FETCH_TIMEOUT_SEC, &stop_event);
    if (reply.status >= 400) return;
    Json body = Json::parse(reply.body);
    if (!body.is_object()) return;
    Json list = body.contains("devices") ? body["devices"] : Json::array();
    if (!list.is_array()) return;
    std::string text = canonical_text(list);
    if (text == devices_hash) return;
    devices_hash = text;
    std::size_t count = list.size();
    set_devices(std::move(list));
    if (sio && sio->connected()) _register();
    log("Dispositivos actualizados: " + std::to_string(count));
  } catch (const std::exception&) {
    // Connection errors, time-outs and bodies that are not JSON leave the list as it was.
  }
}

void ConnectorApp::_devices_loop() {
  while (!stop_event.is_set()) {
    _refresh_devices_once();
    stop_event.wait_for(DEVICES_REFRESH_SEC);
  }
}

UiEvent ConnectorApp::_ping_once(const std::string& status_url) {
  auto started = std::chrono::steady_clock::now();
  bool ok = false;
  std::optional<double> rtt_ms;
  try {
    http::Response reply = http::get(status_url, PING_TIMEOUT_SEC, &stop_event);
    rtt_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    ok = reply.status < 400;
  } catch (const std::exception&) {
    // No reply: ok stays false and there is no round trip.
  }
  return UiEvent::quality_event(compute_quality(rtt_ms, ok), rtt_ms, ok);
}

void ConnectorApp::_ping_loop() {
  const std::string status_url = server_url + "/api/system/status";
  while (!stop_event.is_set()) {
    UiEvent event = _ping_once(status_url);
    if (stop_event.is_set()) break;
    event_queue.put(std::move(event));
    stop_event.wait_for(PING_INTERVAL_SEC);
  }
}

std::string ConnectorApp::resolve_device_url(const Json& device_id) const {
  if (is_empty(device_id)) return "";
  DeviceList list = devices();
  for (const auto& record : *list) {
    if (!record.is_object()) continue;
    const Json& id = get_or_null(record, "id");
    const Json& identifier = is_empty(id) ? get_or_null(record, "deviceId") : id;
    if (identifier == device_id) {
      const Json& url = get_or_null(record, "url");
      if (is_empty(url)) return "";
      return url.is_string() ? url.get<std::string>() : text_form(url);
    }
  }
  return "";
}

}  // namespace velarix
