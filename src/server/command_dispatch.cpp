// Stand-in for the command dispatch so the server link links and runs on its own: it only
// logs what came in. The real dispatch replaces this file whole.
#include "app/connector_app.hpp"
#include "util/json_rules.hpp"

namespace velarix {

void ConnectorApp::_handle_command(const Json& payload) {
  log("Rx " + text_form(get_or_null(payload, "action")) + " device=" + text_form(get_or_null(payload, "deviceId")));
}

}  // namespace velarix
