#pragma once
// The tap game: a bar of likes against a target on one WLED segment, and a status strip on a
// second segment that pulses after each like. Each has its own thread, so a long drop
// animation on the bar never holds up a pulse.
#include <mutex>
#include <string>
#include <thread>

#include "games/engine_core.hpp"
#include "games/status_strip.hpp"
#include "util/json.hpp"

namespace velarix::games {

inline constexpr GameRules TAPTAP_RULES{"taptap", "targetLikes", "currentLikes", false, true};

// Pauses of the pulse thread between passes, and while it has nothing to draw on.
inline constexpr double STATUS_PASS_SEC = 0.05;
inline constexpr double STATUS_IDLE_SEC = 0.2;

class TaptapEngine {
 public:
  // Starts the main thread, then the pulse thread.
  explicit TaptapEngine(const EngineDeps& deps);
  ~TaptapEngine();
  TaptapEngine(const TaptapEngine&) = delete;
  TaptapEngine& operator=(const TaptapEngine&) = delete;

  // The record of a `taptap_update` command. Throws, with a short text, for a "config" or
  // "state" that is not an object.
  void update(const Json& payload) { core_.update(payload); }
  // Ends the main thread, then the pulse thread, at once even during a drop animation.
  void stop();
  // True when the game is enabled on exactly this device URL.
  bool holds_device(const std::string& url) const { return core_.holds_device(url); }

 private:
  void _pulse_loop();

  EngineCore core_;
  StatusStrip status_;  // pulse thread only
  std::mutex stop_mutex_;
  std::thread pulse_thread_;  // last, so it starts once everything above exists
};

}  // namespace velarix::games
