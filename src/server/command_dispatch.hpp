#pragma once
// Every "connector-command" becomes exactly one "connector-result": the action's data, or the
// text of whatever failed inside it. Commands are taken from the server link in arrival order
// and run on a keyed executor: commands to the same target (one device URL, one game) run in
// that order, different targets in parallel, and a command that cannot be queued is answered
// at once with "conector ocupado". A command that failed also gets a line of its own after its
// "Rx" line, since its result goes only to the server.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/device_directory.hpp"
#include "server/keyed_executor.hpp"
#include "util/clock.hpp"
#include "util/command_action.hpp"
#include "util/json.hpp"
#include "util/log_sink.hpp"
#include "util/repeat_fold.hpp"

namespace velarix::server {

inline constexpr const char* BUSY_ERROR = "conector ocupado";
inline constexpr const char* RESULT_TOO_LARGE_ERROR = "resultado demasiado grande";

class CommandDispatcher {
 public:
  using Target = CommandTarget;
  using Action = CommandAction;
  // Sends one event to the server; throws when it cannot be sent.
  using Emit = std::function<void(const std::string& event, const Json& payload)>;

  CommandDispatcher(const DeviceDirectory& devices, CommandActions actions, Emit emit, LogSink log,
                    const WallClock& clock, KeyedExecutor::Limits limits = {});
  ~CommandDispatcher();

  // From the server link, in arrival order; never blocks on an action.
  void submit(const Json& payload);
  // The whole command on the calling thread: the "Rx" line, the action, the result.
  void _handle_command(const Json& payload);
  // One result record, with the fallback when it is too large for the server.
  void send_result(const Json& command, bool ok, const std::optional<std::string>& error, const Json& data);
  // Drops queued commands and waits for running ones.
  void shutdown();

 private:
  // The queue key of a command ("" when it is ordered with nothing).
  std::string target_key(const Action* action, const Json& command, const Json* device) const;
  struct Received {
    const Action* action;
    std::optional<Json> device;
  };
  Received receive(const Json& payload);
  void execute(const Json& payload, const Received& received);
  const Action* find_action(const Json& name) const;

  const DeviceDirectory& devices_;
  const CommandActions actions_;
  Emit emit_;
  LogSink log_;
  const WallClock& clock_;
  std::atomic<double> last_busy_log_{-1e300};
  std::atomic<long> busy_since_log_{0};
  // The failed commands' lines, one key per action and device.
  FoldedLog failures_;
  KeyedExecutor executor_;  // last: its workers use everything above
};

}  // namespace velarix::server
