#pragma once
// What the two games share: the merge of the server's updates, the engine thread that draws the
// main bar on every update and once a second without one, the drop animation, the replica, the
// colour order and the default effect. The games differ only in a few keys and in how much they
// say in the log (GameRules).
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "devices/device_port.hpp"
#include "games/frame_builders.hpp"
#include "util/json.hpp"
#include "util/stop_event.hpp"

namespace velarix::games {

// How long the engine thread waits for an update before it draws the bar again anyway, so a
// device that restarted or was overwritten shows the bar within a second.
inline constexpr double DDP_KEEPALIVE_SEC = 1.0;

struct GameRules {
  const char* game;         // "contador" or "taptap": the log prefix and the arbitration's name
  const char* target_key;   // the configuration key of the goal
  const char* counter_key;  // the state key of the count so far
  bool logs;                // the counter game reports its steps; the tap game draws silently
  bool needs_config;        // the tap game draws nothing before a configuration key arrives
};

class EngineCore {
 public:
  // Starts the engine thread.
  EngineCore(devices::DevicePort& sender, const GameRules& rules);
  ~EngineCore();
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  // Merges the command record's "config" and "state" and takes its device URL ("deviceUrl",
  // "url", the device of "deviceId", else the one before), then wakes the engine thread.
  // A "config" or "state" that is present but not an object throws, keeping the device URL.
  void update(const Json& payload);

  // Sets the stop signal, wakes the engine thread and joins it. A drop animation under way
  // ends at its next frame. Safe to call more than once.
  void stop();

  // Whether this game holds the device: `enabled` truthy and the stored URL exactly `url`.
  bool holds_device(const std::string& url) const;

  // A copy of the data a pass draws from, taken under the lock.
  struct Snapshot {
    Json config;
    Json state;
    std::string device_url;
  };
  Snapshot snapshot() const;

  // Everything that waits in this game (both threads of the tap game) waits on this.
  StopEvent& stop_event() { return stop_event_; }

 private:
  void _loop();
  void _render(const Json& config, const Json& state, const std::string& device_url);
  void _apply_default_effect(const Json& config, const std::string& device_url);
  void log(const std::string& line);

  devices::DevicePort& sender;
  const GameRules rules_;
  mutable std::mutex lock;
  StopEvent update_event;  // set by every update; the engine thread clears it once it wakes
  StopEvent stop_event_;
  Json config = Json::object();
  Json state = Json::object();
  std::string device_url;  // empty: none yet
  std::int64_t last_lit = 0;  // engine thread only

  std::mutex stop_mutex_;
  std::thread thread;  // last, so it starts once everything above exists
};

}  // namespace velarix::games
