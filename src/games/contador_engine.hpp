#pragma once
// The counter game: a bar of diamonds gained against a target, drawn on one WLED segment.
#include <string>

#include "games/engine_core.hpp"
#include "util/json.hpp"

namespace velarix::games {

inline constexpr GameRules CONTADOR_RULES{"contador", "targetDiamonds", "currentDiamonds", true, false};

class ContadorEngine {
 public:
  // Starts the engine thread; it draws once an update has named a device.
  explicit ContadorEngine(const EngineDeps& deps) : core_(deps, CONTADOR_RULES) {}

  // The record of a `contador_update` command. Throws, with a short text, for a "config" or
  // "state" that is not an object.
  void update(const Json& payload) { core_.update(payload); }
  // Ends the engine thread, at once even in the middle of a drop animation.
  void stop() { core_.stop(); }
  // True when the game is enabled on exactly this device URL.
  bool holds_device(const std::string& url) const { return core_.holds_device(url); }

 private:
  EngineCore core_;
};

}  // namespace velarix::games
