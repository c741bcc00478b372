#include "server/server_link.hpp"

#include <limits>

#include "net/url.hpp"
#include "util/json_rules.hpp"
#include "util/log_text.hpp"

namespace velarix::server {

namespace {
// Failed attempts in a row before the log says what to check: one refused attempt can be a
// server that is restarting, three at about 2 s apart are not.
constexpr int HINT_AFTER_FAILURES = 3;
}  // namespace

ServerLink::ServerLink(sio::Client& client, std::string server_url, Json instance_id, const DeviceDirectory& devices,
                       const WallClock& clock, Hooks hooks)
    : client_(client),
      server_url_(std::move(server_url)),
      instance_id_(std::move(instance_id)),
      devices_(devices),
      clock_(clock),
      hooks_(std::move(hooks)),
      socket_errors_(hooks_.log) {}

void ServerLink::wire() {
  client_.on_connect([this] {
    failures_in_a_row_ = 0;
    socket_errors_.end("connect");
    socket_errors_.end("start");
    hooks_.status(true);
    register_connector();
  });
  client_.on_disconnect([this] { hooks_.status(false); });
  client_.on_connect_error([this](const Json& data) { socket_error("connect", text_form(data)); });
  client_.on_start_error([this](const std::string& text) { socket_error("start", text); });
  client_.on("connector-command", [this](const Json& payload) { hooks_.command(payload); });
  // Runs on the client's reader thread: only a line for the log.
  client_.on_bad_packet([this](const std::string& line) { hooks_.log(line); });
}

void ServerLink::socket_error(const char* kind, const std::string& text) {
  // A refusal comes as two lines per attempt (the server's error, then the attempt's): each
  // kind folds on its own.
  socket_errors_.line(kind, "Socket error: " + cut_for_log(text), clock_.now());
  if (++failures_in_a_row_ == HINT_AFTER_FAILURES)
    hooks_.log("Sin conexión con el servidor " + net::display_url(server_url_) +
               ": compruebe la dirección y el puerto, que el servidor esté en marcha y que ningún cortafuegos "
               "bloquee la conexión");
}

void ServerLink::register_connector() {
  Json record = Json::object();
  record["instanceId"] = instance_id_;
  record["devices"] = *devices_.list();
  record["ts"] = clock_.now_ms();
  try {
    client_.emit("register-connector", record);
    hooks_.log("Registrado con el servidor");
  } catch (const std::exception& e) {
    hooks_.log("Error registrando: " + cut_for_log(e.what()));
  }
}

void ServerLink::run(const StopEvent& stop) {
  try {
    client_.start(server_url_);
  } catch (const std::exception& e) {
    // Only a closed client or one without threads: no attempt could be made at all.
    socket_error("start", e.what());
  }
  stop.wait_until(std::numeric_limits<double>::infinity(), clock_);
  // Once stopped the link makes no more attempts, whether a first connection or a reconnection
  // was under way; a session that is up says goodbye.
  client_.disconnect();
}

}  // namespace velarix::server
