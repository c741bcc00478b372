// The connector's side of the Socket.IO link: the handlers, the registration and the loop that
// keeps a connection up. The client reconnects by itself after a loss; the loop covers what
// the client does not retry, a first connection that failed.
#include "app/connector_app.hpp"
#include "server/socketio_client.hpp"
#include "util/json_rules.hpp"

namespace velarix {

namespace {
constexpr double SOCKET_LOOP_PAUSE_SEC = 1.0;
constexpr double SOCKET_LOOP_FAILURE_PAUSE_SEC = 2.0;
}  // namespace

void ConnectorApp::_wire_socket() {
  sio->on_connect([this] {
    event_queue.put(UiEvent::status(true));
    _register();
  });
  sio->on_disconnect([this] { event_queue.put(UiEvent::status(false)); });
  sio->on_connect_error([this](const Json& data) { log("Socket error: " + text_form(data)); });
  sio->on("connector-command", [this](const Json& payload) { _handle_command(payload); });
}

void ConnectorApp::_register() {
  Json record = Json::object();
  record["instanceId"] = instance_id;
  record["devices"] = *devices();
  record["ts"] = wall_clock.now_ms();
  try {
    sio->emit("register-connector", record);
    log("Registrado con el servidor");
  } catch (const std::exception& e) {
    log(std::string("Error registrando: ") + e.what());
  }
}

void ConnectorApp::_socket_loop() {
  while (!stop_event.is_set()) {
    std::optional<std::string> failure;
    try {
      if (!sio->connected()) sio->connect(server_url);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      log("Socket error: " + *failure);
      stop_event.wait_for(SOCKET_LOOP_FAILURE_PAUSE_SEC);
    } else {
      stop_event.wait_for(SOCKET_LOOP_PAUSE_SEC);
    }
  }
}

}  // namespace velarix
