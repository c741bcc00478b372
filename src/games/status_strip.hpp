#pragma once
// The pulse scheduler of the tap game's status strip. A like (the state's "lastLikeAt", in
// wall-clock milliseconds) starts a pulse at once; pulses follow every pulse + gap
// milliseconds for as long as the like is ahead of the connector's clock or at most
// STATUS_IDLE_MS behind it. Outside a pulse the strip gets a black Frame on every pass.
#include <optional>
#include <string>

#include "devices/device_io.hpp"
#include "devices/wled.hpp"
#include "games/engine_core.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

namespace velarix::games {

// How old a like may be and still keep the pulses going: ten milliseconds. With the server's
// clock and this one in step, a like is that fresh for one pass at most.
inline constexpr double STATUS_IDLE_MS = 10;
inline constexpr double STATUS_PULSE_MS_DEFAULT = 300;
inline constexpr double STATUS_PULSE_GAP_MS_DEFAULT = 300;
inline constexpr double STATUS_PULSE_MS_MIN = 5;
inline constexpr double STATUS_PULSE_MS_MAX = 2000;

class StatusStrip {
 public:
  StatusStrip(devices::DeviceIo& io, const WallClock& clock) : io_(io), clock_(clock) {}

  // The configuration and state keys a pass reads, and no others.
  static const EngineCore::PassKeys& keys();

  // One pass: sends a pulse Frame or a black one to the strip's segment, or nothing at all
  // while the game is switched off or the strip is not configured. Throws on a failed read
  // or send, or an identifier that is no integer; the timestamps keep what the pass set.
  void _render_status(const Json& config, const Json& state, const std::string& device_url);
  // A black Frame over the status segment, read afresh from the device.
  void _blackout_status(const Json& config, const std::string& device_url);

  // Milliseconds since the Unix epoch; 0 means unset.
  double status_last_like = 0;
  double status_pulse_start_at = 0;
  double status_pulse_until = 0;  // 0 while no pulse runs
  double status_next_pulse_at = 0;

 private:
  void reset();
  // The status segment as the device reports it now, with the device's address; none when it
  // is not configured, the device does not have it, or it has no LEDs.
  struct Segment {
    devices::DeviceAddress device;
    devices::SegmentBounds bounds;
  };
  std::optional<Segment> read_segment(const Json& config, const std::string& device_url);

  devices::DeviceIo& io_;
  const WallClock& clock_;
};

}  // namespace velarix::games
