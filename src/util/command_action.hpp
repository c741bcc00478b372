#pragma once
// One entry of the server's command table. Each subsystem exports the actions it carries out
// (devices, games, effects); the dispatcher owns the table and runs them.
#include <functional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace velarix {

// What a command addresses, for its place in line: commands to the same target run in order.
enum class CommandTarget {
  device,  // the device's base URL
  game,    // the game the action names
  http,    // the URL the `http` action calls
  none,    // ordered with nothing
};

struct CommandAction {
  std::string name;
  CommandTarget target;
  // The action's data; an exception fails the command with its text. `device` is the record
  // of the command's "deviceId" in the device list, when there is one.
  std::function<Json(const Json* device, const Json& command)> run;
};

using CommandActions = std::vector<CommandAction>;

}  // namespace velarix
