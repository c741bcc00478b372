/*
 * Turns the time of the last like into pulse Frames or black ones for one segment of a device.
 * Each call of _render_status checks the configuration, asks the device for the segment's bounds,
 * advances the timestamps and then sends at most one Frame. Those timestamps are the state carried
 * from call to call, and no lock guards them here, so calls must not overlap.
 */
#include "games/status_strip.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "devices/ddp.hpp"
#include "devices/device_address.hpp"
#include "devices/wled.hpp"
#include "games/config_values.hpp"
#include "games/engine_core.hpp"
#include "games/frame_builders.hpp"
#include "games/status_pulse.hpp"
#include "util/json_rules.hpp"

namespace velarix::games {

const EngineCore::PassKeys& StatusStrip::keys() {
  static const EngineCore::PassKeys KEYS{
      {"enabled", "statusAnimation", "statusSegmentId", "statusPulseMs", "statusPulseGapMs", "statusColor",
       "statusPulseColorTo", "statusBrightness", "statusPulseGradientEnabled", "statusDirection", "targetLikes",
       "ledCount"},
      {"lastLikeAt", "currentLikes"}};
  return KEYS;
}

void StatusStrip::reset() {
  status_last_like = 0;
  status_pulse_start_at = 0;
  status_pulse_until = 0;
  status_next_pulse_at = 0;
}

void StatusStrip::_render_status(const Json& config, const Json& state, const std::string& device_url) {
  if (switched_off(config)) return;
  if (get_or_null(config, "statusAnimation") != "pulse") return;
  std::optional<Segment> found = read_segment(config, device_url);
  if (!found) return;
  const devices::SegmentBounds& segment = found->bounds;

  double pulse = clamp_number(get_or_null(config, "statusPulseMs"), STATUS_PULSE_MS_MIN, STATUS_PULSE_MS_MAX,
                              STATUS_PULSE_MS_DEFAULT);
  double gap = clamp_number(get_or_null(config, "statusPulseGapMs"), STATUS_PULSE_MS_MIN, STATUS_PULSE_MS_MAX,
                            STATUS_PULSE_GAP_MS_DEFAULT);
  const Json& like_at = get_or_null(state, "lastLikeAt");
  double like = like_at.is_null() ? 0.0 : static_cast<double>(to_int(like_at));
  double now = clock_.now() * 1000;

  // A null or absent lastLikeAt reads as 0 and ends the pulsing, even in mid-pulse. The reset
  // clears the old schedule, so the next fresh like starts a pulse at once.
  if (like == 0 || now - like > STATUS_IDLE_MS) {
    reset();
    _blackout_status(config, device_url);
    return;
  }
  // A further like while pulses run keeps their rhythm.
  if (like != status_last_like) {
    status_last_like = like;
    if (status_next_pulse_at == 0) status_next_pulse_at = now;
  }
  // With pulse and gap both 300, a pulse started at 1000 ends at 1300 and the next is due at 1600.
  if (status_pulse_until == 0 && now >= status_next_pulse_at) {
    status_pulse_start_at = now;
    status_pulse_until = now + pulse;
    status_next_pulse_at = status_pulse_until + gap;
  }
  if (status_pulse_until == 0) {
    _blackout_status(config, device_url);
    return;
  }
  // The pass that finds the pulse over just blackens the strip; a pulse already due by then starts
  // on a later pass.
  if (now >= status_pulse_until) {
    status_pulse_until = 0;
    _blackout_status(config, device_url);
    return;
  }

  // The floor of 0 covers a clock that stepped back, and the clamp above keeps pulse at
  // STATUS_PULSE_MS_MIN or more, so the divisor is not zero.
  double phase = std::max(0.0, now - status_pulse_start_at) / pulse;
  double progress = compute_pulse_progress(value_or(config, "targetLikes", 1), value_or(state, "currentLikes", 0),
                                           value_or(config, "ledCount", segment.length));
  // The progress is already within [0, 1]: it is the colour blend's weight as it is.
  Frame frame = build_status_pulse_data(segment.length, config, phase, progress, progress);
  // The status strip is sent as built: the bar's colour order is not applied to it.
  io_.ddp_send(found->device, devices::DDP_PORT_DEFAULT, segment.start, frame);
}

void StatusStrip::_blackout_status(const Json& config, const std::string& device_url) {
  // The bounds are read again here, so a pass that ends in black asks the device twice.
  std::optional<Segment> segment = read_segment(config, device_url);
  if (!segment) return;
  Frame black(static_cast<std::size_t>(segment->bounds.length) * 3, 0);
  io_.ddp_send(segment->device, devices::DDP_PORT_DEFAULT, segment->bounds.start, black);
}

std::optional<StatusStrip::Segment> StatusStrip::read_segment(const Json& config, const std::string& device_url) {
  const Json& configured = get_or_null(config, "statusSegmentId");
  if (unset(configured)) return std::nullopt;
  const std::int64_t segment_id = to_int(configured);
  devices::DeviceAddress device = devices::device_address(device_url);
  // One identifier is asked for, so at(0) is its answer. A lookup error throws, while a missing or
  // zero-length segment gives none and the callers then send nothing.
  devices::SegmentLookup found = std::move(io_.wled_segment_bounds(device, {&segment_id, 1}).at(0));
  if (!found.error.empty()) throw std::runtime_error(found.error);
  if (!found.bounds || found.bounds->length == 0) return std::nullopt;
  return Segment{std::move(device), *found.bounds};
}

}  // namespace velarix::games
