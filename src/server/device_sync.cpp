/*
 * Keeps the device directory in step with the server by fetching the list at intervals. A reply
 * replaces the list only when its canonical text differs from the last one accepted, and the
 * callback and the log line follow only then.
 */
#include "server/device_sync.hpp"

#include "net/http_client.hpp"
#include "net/url.hpp"
#include "util/json_reader.hpp"

namespace velarix::server {

// Key order does not count as a change: {"b":1,"a":2} and {"a":2,"b":1} give the same text. The
// order of array elements does.
std::string canonical_text(const Json& value) {
  // nlohmann::json keeps object keys sorted, so converting is the sorting.
  return nlohmann::json(value).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

DeviceSync::DeviceSync(DeviceDirectory& devices, std::string server_url, LogSink log, std::function<void()> on_changed,
                       const StopEvent& stop, Options options, const WallClock& clock)
    : devices_(devices),
      url_(net::join_url_path(server_url, DEVICES_ENDPOINT)),
      log_(std::move(log)),
      on_changed_(std::move(on_changed)),
      stop_(stop),
      options_(options),
      clock_(clock) {}

void DeviceSync::refresh_once() {
  try {
    net::Response reply = net::get(url_, options_.fetch_timeout_sec, &stop_);
    if (reply.status >= 400) return;
    Json body = read_json(reply.body);
    if (!body.is_object()) return;
    // An object without "devices" counts as an empty list and can clear the directory.
    Json list = body.contains("devices") ? body["devices"] : Json::array();
    if (!list.is_array()) return;
    std::string text = canonical_text(list);
    if (text == hash_) return;
    hash_ = text;
    std::size_t count = list.size();
    // Set before the callback, so a listener that reads the directory finds the new list. The
    // count is taken earlier because the move empties `list`.
    devices_.set(std::move(list));
    if (on_changed_) on_changed_();
    log_("Dispositivos actualizados: " + std::to_string(count));
  } catch (const std::exception&) {
    // Connection errors, time-outs and bodies that are not JSON leave the list as it was.
  }
}

void DeviceSync::run() {
  while (!stop_.is_set()) {
    refresh_once();
    stop_.wait_for(options_.refresh_sec, clock_);
  }
}

}  // namespace velarix::server
