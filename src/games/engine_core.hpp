#pragma once
// What the two games share: the merge of the server's updates, the engine thread that draws the
// main bar on every update and once a second without one, the drop animation, the replica, the
// colour order and the default effect. The games differ only in a few keys and in how much they
// say in the log (GameRules).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/device_io.hpp"
#include "games/arbiter.hpp"
#include "util/clock.hpp"
#include "util/log_sink.hpp"
#include "games/frame_builders.hpp"
#include "util/json.hpp"
#include "util/stop_event.hpp"

namespace velarix::games {

// How long the engine thread waits for an update before it draws the bar again anyway, so a
// device that restarted or was overwritten shows the bar within a second.
inline constexpr double DDP_KEEPALIVE_SEC = 1.0;

// What one game may hold, each of its configuration and its state: keys, and the JSON text of
// keys and values together. A full configuration is some thirty keys and about a kilobyte, so
// these leave room for whatever else a server keeps there while making sure every pass and
// every merge stays cheap. An update that would pass them is refused whole.
inline constexpr std::size_t GAME_MAX_KEYS = 256;
inline constexpr std::size_t GAME_MAX_BYTES = 128 * 1024;
// The colours of a gradient: more than a bar has LEDs to show them on would be pointless,
// and a venue's gradients have a handful.
inline constexpr std::size_t GRADIENT_MAX_COLORS = 256;

inline constexpr const char* CONFIG_NOT_OBJECT = "config inválida: se esperaba un objeto";
// The one update refused after its configuration was merged (see EngineCore::update).
inline constexpr const char* STATE_NOT_OBJECT = "state inválido: se esperaba un objeto";
inline constexpr const char* CONFIG_TOO_LARGE = "configuración demasiado grande";
inline constexpr const char* STATE_TOO_LARGE = "estado demasiado grande";
inline constexpr const char* GRADIENT_TOO_LONG = "gradiente demasiado largo";

struct GameRules {
  const char* game;         // "contador" or "taptap": the log prefix and the arbitration's name
  const char* target_key;   // the configuration key of the goal
  const char* counter_key;  // the state key of the count so far
  bool logs;                // the counter game reports its steps; the tap game draws silently
  bool needs_config;        // the tap game draws nothing before a configuration key arrives
};

// What a game draws with and whom it answers to: the device I/O, the arbiter it joins and asks,
// the device list's lookup of a "deviceId" (the URL, or "" when absent or unknown), the log and
// the clock. Everything it refers to outlives the engine.
struct EngineDeps {
  devices::DeviceIo& io;
  Arbiter& arbiter;
  std::function<std::string(const Json& device_id)> resolve_device_url;
  LogSink log;
  const WallClock& clock;
};

class EngineCore {
 public:
  // Starts the engine thread and joins the arbiter.
  EngineCore(const EngineDeps& deps, const GameRules& rules);
  ~EngineCore();
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  // Merges the command record's "config" and "state" and takes its device URL ("deviceUrl",
  // "url", the device of "deviceId", else the one before), then wakes the engine thread.
  // A "config" or "state" that is present but not an object throws, keeping the device URL.
  // One that would take the game past its bounds throws and changes nothing at all.
  void update(const Json& payload);

  // Sets the stop signal, wakes the engine thread and joins it. A drop animation under way
  // ends at its next frame. Safe to call more than once.
  void stop();

  // Whether this game holds the device: `enabled` truthy and the stored URL exactly `url`.
  bool holds_device(const std::string& url) const;

  // The keys one kind of pass reads.
  struct PassKeys {
    std::vector<std::string> config;
    std::vector<std::string> state;
  };
  // A copy of the data a pass draws from, taken under the lock: only the keys it reads, so a
  // pass costs the same however much the server stored.
  struct Snapshot {
    Json config;
    Json state;
    std::string device_url;
    bool configured = false;  // any configuration key stored, read or not
  };
  Snapshot snapshot(const PassKeys& keys) const;
  // What a pass of the main bar reads.
  const PassKeys& bar_keys() const { return bar_keys_; }

  // What is stored now, for the bounds' checks.
  struct Held {
    std::size_t config_keys, config_bytes, state_keys, state_bytes;
  };
  Held held() const;

  // Between two drop-animation Frames: waits `delay` seconds, false to end the animation there.
  using Pace = std::function<bool(double delay)>;
  // One pass of the main bar on the calling thread, exactly as the engine thread draws it but
  // paced by `pace`; for tests and fuzzing, once stop() has ended the engine thread.
  void render_pass(const Pace& pace);

  // Everything that waits in this game (both threads of the tap game) waits on this.
  StopEvent& stop_event() { return stop_event_; }

 private:
  void _loop();
  void _render(const Json& config, const Json& state, const std::string& device_url, const Pace& pace);
  void _apply_default_effect(const Json& config, const std::string& device_url);
  void log(const std::string& line);

  EngineDeps deps_;
  const GameRules rules_;
  const PassKeys bar_keys_;
  mutable std::mutex lock_;
  StopEvent update_event_;  // set by every update; the engine thread clears it once it wakes
  StopEvent stop_event_;
  Json config_ = Json::object();
  Json state_ = Json::object();
  std::size_t config_bytes_ = 0;  // the JSON text of config's keys and values, kept with each merge
  std::size_t state_bytes_ = 0;
  std::string device_url_;  // empty: none yet
  std::int64_t last_lit_ = 0;  // engine thread only

  std::mutex stop_mutex_;
  std::thread thread_;  // last, so it starts once everything above exists
};

}  // namespace velarix::games
