/*
 * Takes commands from the server link, runs the matching action and sends back its outcome.
 * submit() resolves the action and the device on the calling thread, picks a queue key and posts
 * the work. An executor worker then goes through execute(), which turns exceptions from the action
 * into an error text, logs it and hands over to send_result(). A refused command skips execution
 * and is answered from the calling thread. Workers share the action table, the emitter and the
 * logs, so these must outlive the executor.
 */
#include "server/command_dispatch.hpp"

#include <exception>

#include "devices/device_address.hpp"
#include "sio/client.hpp"
#include "util/json_rules.hpp"
#include "util/log_sink.hpp"
#include "util/log_text.hpp"

namespace velarix::server {

namespace {

// The "conector ocupado" line comes at most this often, with the count since the last one.
constexpr double BUSY_LOG_INTERVAL_SEC = 1.0;

// Both the failure and the later success of a command build this key, which is how execute() ends
// the series that an earlier failure began. The newline keeps the action and the device apart.
std::string failure_key(const Json& payload) {
  return text_form(value_or(payload, "action", "")) + "\n" + text_form(value_or(payload, "deviceId", ""));
}

// "Fallo wled_state en tira-9: <reason>"
std::string failure_line(const Json& payload, const std::string& reason) {
  const Json action = value_or(payload, "action", "");
  const Json device_id = value_or(payload, "deviceId", "");
  std::string line = "Fallo " + (is_empty(action) ? std::string("de una orden sin acción") : cut_for_log(text_form(action)));
  if (!is_empty(device_id)) line += " en " + cut_for_log(text_form(device_id));
  return line + ": " + cut_for_log(reason);
}

}  // namespace

// failures_ is built from the member log_, not from the parameter, which has already been moved
// from. That relies on log_ being declared before failures_.
CommandDispatcher::CommandDispatcher(const DeviceDirectory& devices, CommandActions actions, Emit emit, LogSink log,
                                     const WallClock& clock, KeyedExecutor::Limits limits)
    : devices_(devices),
      actions_(std::move(actions)),
      emit_(std::move(emit)),
      log_(std::move(log)),
      clock_(clock),
      failures_(log_),
      executor_(limits, clock) {}

// Stops the workers while the members they use still exist.
CommandDispatcher::~CommandDispatcher() { shutdown(); }

void CommandDispatcher::shutdown() { executor_.shutdown(); }

const CommandDispatcher::Action* CommandDispatcher::find_action(const Json& name) const {
  // A name of another JSON type matches nothing and ends as an unknown action, since get_ref would
  // throw on it.
  if (!name.is_string()) return nullptr;
  const auto& text = name.get_ref<const std::string&>();
  for (const auto& action : actions_)
    if (action.name == text) return &action;
  return nullptr;
}

// The prefixes keep a game, a plain URL and a device from sharing a queue by accident. Devices are
// keyed by base URL rather than by "deviceId", so two records that lead to the same address still
// run in order.
std::string CommandDispatcher::target_key(const Action* action, const Json& command, const Json* device) const {
  if (!action) return "";
  switch (action->target) {
    case Target::game: return "juego:" + action->name;
    case Target::http: {
      const Json& url = get_or_null(command, "url");
      return url.is_string() ? "http:" + url.get<std::string>() : "";
    }
    case Target::device:
      try {
        return "dispositivo:" + devices::device_address(device, command).base_url();
      } catch (const std::exception&) {
        return "";  // fails at once, in no one's way
      }
    case Target::none: return "";
  }
  return "";
}

// Runs before queueing, so the "Rx" lines follow arrival order even when the actions do not. The
// device record is copied here, and a list refresh while the command waits does not change it. The
// action pointer stays valid because actions_ is const.
CommandDispatcher::Received CommandDispatcher::receive(const Json& payload) {
  const Json action = value_or(payload, "action", "");
  const Json device_id = value_or(payload, "deviceId", "");
  Received r{find_action(action), std::nullopt};
  if (!is_empty(device_id)) r.device = devices_.find(device_id);
  log_("Rx " + cut_for_log(text_form(action)) +
       " device=" + (is_empty(device_id) ? std::string("-") : cut_for_log(text_form(device_id))));
  return r;
}

void CommandDispatcher::execute(const Json& payload, const Received& received) {
  Json data;
  std::optional<std::string> error;
  try {
    // Thrown inside the try so that an unknown action gets the same log line and result as one
    // that failed.
    if (!received.action) throw std::runtime_error("accion desconocida");
    data = received.action->run(received.device ? &*received.device : nullptr, payload);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "error desconocido";
  }
  // The line comes before the result: whoever sees the result finds the line already logged.
  if (error) {
    failures_.line(failure_key(payload), failure_line(payload, *error), clock_.now());
    send_result(payload, false, error, nullptr);
  } else {
    failures_.end(failure_key(payload));
    send_result(payload, true, std::nullopt, data);
  }
}

// Bypasses the executor, so nothing orders this command against queued ones for the same target.
void CommandDispatcher::_handle_command(const Json& payload) {
  if (!payload.is_object()) return;
  Received received = receive(payload);
  execute(payload, received);
}

void CommandDispatcher::submit(const Json& payload) {
  // Without an object there is no "requestId" to answer, so the payload is dropped with neither a
  // line nor a result.
  if (!payload.is_object()) return;
  Received received = receive(payload);
  // Has to come before the post, whose lambda moves `received` away. After that only `payload` may
  // be used here.
  std::string key = target_key(received.action, payload, received.device ? &*received.device : nullptr);
  // The lambda owns copies of the payload and the device record, because it may run after this
  // call has returned.
  bool queued = executor_.post(key, [this, payload, received = std::move(received)] { execute(payload, received); });
  if (queued) return;
  send_result(payload, false, std::string(BUSY_ERROR), nullptr);
  ++busy_since_log_;
  // Refusals between two lines are only counted. If a line was written at 10.0 s, 40 refusals
  // before 11.0 s stay silent and the next one, at 11.2 s, reports 41. The exchange reads and
  // resets the counter in one step, so an increment from another thread is not lost.
  if (take_log_turn(last_busy_log_, clock_.now(), BUSY_LOG_INTERVAL_SEC))
    log_("Conector ocupado: " + std::to_string(busy_since_log_.exchange(0)) + " comandos rechazados");
}

void CommandDispatcher::send_result(const Json& command, bool ok, const std::optional<std::string>& error,
                                    const Json& data) {
  Json result = Json::object();
  // Echoed so the server can pair the result with its command; null when the command had none.
  result["requestId"] = value_or(command, "requestId", nullptr);
  result["ok"] = ok;
  result["error"] = error ? Json(*error) : Json();
  result["data"] = ok ? data : Json();
  result["ts"] = clock_.now_ms();
  try {
    emit_("connector-result", result);
    return;
  } catch (const sio::PayloadTooLarge& e) {
    log_("Resultado demasiado grande para el servidor (requestId=" + cut_for_log(text_form(result["requestId"])) +
         "): " + cut_for_log(e.what()));
  } catch (const std::exception&) {
    // The link dropped while the action ran: the result is dropped with it.
    return;
  }
  // Reached only when the record was too large. The same "requestId" and "ts" go out again with
  // the data removed, so the server sees ok = false even though the action itself may have
  // succeeded.
  result["ok"] = false;
  result["error"] = RESULT_TOO_LARGE_ERROR;
  result["data"] = nullptr;
  // A second failure ends here quietly, with no further attempt.
  try {
    emit_("connector-result", result);
  } catch (const std::exception&) {
  }
}

}  // namespace velarix::server
