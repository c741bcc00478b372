#include "games/engine_core.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "devices/ddp.hpp"
#include "devices/device_address.hpp"
#include "devices/wled.hpp"
#include "games/bar_sequence.hpp"
#include "games/config_values.hpp"
#include "util/json_rules.hpp"
#include "util/log_text.hpp"
#include "util/num.hpp"

namespace velarix::games {

namespace {

constexpr std::int64_t BRIGHTNESS_DEFAULT = 128;
constexpr const char* DEFAULT_EFFECT_COLOR = "#22c55e";


// The size a key and its value count against GAME_MAX_BYTES: their JSON text.
std::size_t entry_bytes(const std::string& key, const Json& value) {
  return key.size() + value.dump(-1, ' ', false, Json::error_handler_t::replace).size();
}

// The JSON text size of each entry of an update's config or state, measured before the
// engine's lock is taken. `over` once they alone pass a bound, which no merge can undo:
// measuring stops there, so a huge update costs no more than the bound to refuse.
struct Measured {
  std::vector<std::size_t> sizes;
  bool over = false;
};

Measured measure(const Json& next) {
  Measured m;
  if (!next.is_object()) return m;
  // Keys are unique in an object, so this many new keys alone would pass the bound.
  if (next.size() > GAME_MAX_KEYS) {
    m.over = true;
    return m;
  }
  std::size_t total = 0;
  for (const auto& [key, value] : next.items()) {
    m.sizes.push_back(entry_bytes(key, value));
    total += m.sizes.back();
    if (total > GAME_MAX_BYTES) {
      m.over = true;
      return m;
    }
  }
  return m;
}

// What merging `next` (an object, or empty for nothing) into `into` would leave.
struct Merge {
  const Json& next;
  std::size_t bytes;  // of `into` once merged
};

// Checks that `next` is an object or nothing, and that merging it keeps `into` within the
// game's bounds; throws `not_object` or `too_large` otherwise. Under the lock this costs a
// look-up per key and the size of the values it replaces, never the size of what comes in.
Merge plan_merge(const Json& into, std::size_t into_bytes, const Json& next, const Measured& measured,
                 const char* not_object, const char* too_large) {
  if (is_empty(next)) return {next, into_bytes};
  if (!next.is_object()) throw std::runtime_error(not_object);
  if (measured.over) throw std::runtime_error(too_large);
  std::size_t keys = into.size();
  std::size_t bytes = into_bytes;
  std::size_t i = 0;
  for (const auto& [key, value] : next.items()) {
    auto found = into.find(key);
    if (found == into.end()) {
      ++keys;
    } else {
      bytes -= entry_bytes(key, *found);
    }
    bytes += measured.sizes[i++];
    if (keys > GAME_MAX_KEYS) throw std::runtime_error(too_large);
  }
  // Checked once all is counted: a later key may shrink a value stored before.
  if (bytes > GAME_MAX_BYTES) throw std::runtime_error(too_large);
  return {next, bytes};
}

void merge_into(Json& into, std::size_t& into_bytes, const Merge& merge) {
  if (is_empty(merge.next)) return;
  for (const auto& [key, value] : merge.next.items()) into[key] = value;
  into_bytes = merge.bytes;
}

// Only a list has a length to bound; anything else draws the default gradient.
void check_gradient(const Json& next_config) {
  const Json& gradient = get_or_null(next_config, "gradient");
  if (gradient.is_array() && gradient.size() > GRADIENT_MAX_COLORS) throw std::runtime_error(GRADIENT_TOO_LONG);
}

// The keys a pass of the main bar reads, the game's own target and counter among them.
EngineCore::PassKeys bar_keys_of(const GameRules& rules) {
  return {{"enabled", "defaultEffectEnabled", "segmentId", "replicateEnabled", "replicateSegmentId", rules.target_key,
           "ledCount", "brightness", "gradient", "dropEffect", "colorOrder", "defaultEffectId", "defaultEffectColor"},
          {rules.counter_key, "lastLit"}};
}

// The stored values of `keys` that `from` has, an absent key staying absent.
Json pick(const Json& from, const std::vector<std::string>& keys) {
  Json out = Json::object();
  for (const std::string& key : keys) {
    auto found = from.find(key);
    if (found != from.end()) out[key] = *found;
  }
  return out;
}

// The device URL an update names, or "" when it names none.
std::string named_url(const EngineDeps& deps, const Json& payload) {
  for (const char* key : {"deviceUrl", "url"}) {
    const Json& value = get_or_null(payload, key);
    if (is_empty(value)) continue;
    if (!value.is_string()) throw std::runtime_error("url inválida");
    return value.get<std::string>();
  }
  return deps.resolve_device_url ? deps.resolve_device_url(get_or_null(payload, "deviceId")) : std::string();
}

// The strip's colour order as the wire needs it; "AUTO" means the controller was left to its
// default, which for DDP is RGB.
std::string color_order_of(const Json& config) {
  const Json& value = get_or_null(config, "colorOrder");
  if (is_empty(value)) return "RGB";
  if (!value.is_string()) throw std::runtime_error("colorOrder inválido");
  std::string order = value.get<std::string>();
  for (char& c : order)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return order == "AUTO" ? "RGB" : order;
}

// Sends the Frames of one pass: every Frame mapped to the strip's colour order, to one device.
class FrameOutput {
 public:
  FrameOutput(devices::DeviceIo& sender, const devices::DeviceAddress& device, std::string order)
      : sender_(sender), device_(device), order_(std::move(order)) {}

  void send_frame(Frame data, std::int64_t offset) {
    apply_color_order(order_, data);
    sender_.ddp_send(device_, devices::DDP_PORT_DEFAULT, offset, data);
  }

 private:
  devices::DeviceIo& sender_;
  const devices::DeviceAddress& device_;
  std::string order_;
};

// The bar of one pass: its segment, the optional replica and the look, all fixed for the pass.
struct Bar {
  devices::SegmentBounds main;
  std::optional<devices::SegmentBounds> replica;
  const Json& gradient;
  const Json& brightness;

  void draw(FrameOutput& out, std::int64_t lit, std::optional<std::int64_t> moving) const {
    Frame frame = build_ddp_data(main.length, lit, gradient, brightness, moving);
    if (!replica || replica->length <= 0) {
      out.send_frame(std::move(frame), main.start);
      return;
    }
    const devices::SegmentBounds& rep = *replica;
    std::int64_t rep_lit = num::trunc_int(static_cast<double>(lit) /
                                          static_cast<double>(std::max<std::int64_t>(1, main.length)) *
                                          static_cast<double>(rep.length));
    std::optional<std::int64_t> rep_moving;
    if (moving) rep_moving = map_index(*moving, main.length, rep.length);
    Frame copy = build_ddp_data(rep.length, rep_lit, gradient, brightness, rep_moving);
    const FramePart parts[] = {{main.start, frame}, {rep.start, copy}};
    std::int64_t full = std::max(main.stop, rep.stop);
    if (full > devices::DDP_MAX_LEDS) throw std::runtime_error(devices::too_many_leds(full));
    out.send_frame(merge_ddp_buffers(full, parts), 0);
  }
};

}  // namespace

EngineCore::EngineCore(const EngineDeps& deps, const GameRules& rules)
    : deps_(deps), rules_(rules), bar_keys_(bar_keys_of(rules)), thread_([this] { _loop(); }) {
  deps_.arbiter.join(rules_.game, [this](const std::string& url) { return holds_device(url); });
}

EngineCore::~EngineCore() {
  deps_.arbiter.leave(rules_.game);
  stop();
}

void EngineCore::stop() {
  std::lock_guard guard(stop_mutex_);
  stop_event_.set();
  update_event_.set();
  if (thread_.joinable()) thread_.join();
}

void EngineCore::log(const std::string& line) {
  if (rules_.logs) deps_.log(std::string(rules_.game) + ": " + line);
}

void EngineCore::update(const Json& payload) {
  if (!payload.is_object()) throw std::runtime_error("comando inválido");
  // Looked up before the lock: the device list is the application's, not this engine's.
  std::string named = named_url(deps_, payload);
  const Json& next_config = get_or_null(payload, "config");
  const Json& next_state = get_or_null(payload, "state");
  Measured config_size = measure(next_config), state_size = measure(next_state);
  std::string url;
  Json segment_id, enabled;
  {
    std::lock_guard guard(lock_);
    Merge config_merge =
        plan_merge(config_, config_bytes_, next_config, config_size, CONFIG_NOT_OBJECT, CONFIG_TOO_LARGE);
    check_gradient(next_config);
    // A state that is no object still lets the configuration before it in; one past the
    // bounds lets nothing in.
    if (!is_empty(next_state) && !next_state.is_object()) {
      merge_into(config_, config_bytes_, config_merge);
      throw std::runtime_error(STATE_NOT_OBJECT);
    }
    Merge state_merge = plan_merge(state_, state_bytes_, next_state, state_size, STATE_NOT_OBJECT, STATE_TOO_LARGE);
    merge_into(config_, config_bytes_, config_merge);
    merge_into(state_, state_bytes_, state_merge);
    if (!named.empty()) device_url_ = named;
    url = device_url_;
    segment_id = get_or_null(config_, "segmentId");
    enabled = get_or_null(config_, "enabled");
  }
  if (url.empty()) {
    log("sin deviceUrl");
  } else {
    log("segmentId=" + cut_for_log(text_form(segment_id)) + " enabled=" + cut_for_log(text_form(enabled)) +
        " url=" + cut_for_log(url));
  }
  update_event_.set();
}

bool EngineCore::holds_device(const std::string& url) const {
  if (url.empty()) return false;
  std::lock_guard guard(lock_);
  return truthy(get_or_null(config_, "enabled")) && device_url_ == url;
}

EngineCore::Snapshot EngineCore::snapshot(const PassKeys& keys) const {
  std::lock_guard guard(lock_);
  return {pick(config_, keys.config), pick(state_, keys.state), device_url_, !config_.empty()};
}

EngineCore::Held EngineCore::held() const {
  std::lock_guard guard(lock_);
  return {config_.size(), config_bytes_, state_.size(), state_bytes_};
}

void EngineCore::_loop() {
  // Only a stop cuts a drop animation short; updates wait for the pass after it.
  const Pace pace = [this](double delay) { return !stop_event_.wait_for(delay); };
  while (!stop_event_.is_set()) {
    update_event_.wait_for(DDP_KEEPALIVE_SEC);
    update_event_.clear();
    if (stop_event_.is_set()) break;
    // One failed pass must never end the thread: the next update or keep-alive retries.
    try {
      render_pass(pace);
    } catch (...) {
    }
  }
}

void EngineCore::render_pass(const Pace& pace) {
  Snapshot copy = snapshot(bar_keys_);
  if (copy.device_url.empty() || (rules_.needs_config && !copy.configured)) return;
  log("render");
  _render(copy.config, copy.state, copy.device_url, pace);
}

void EngineCore::_render(const Json& config, const Json& state, const std::string& device_url, const Pace& pace) {
  std::optional<devices::DeviceAddress> device;
  Json device_state;
  devices::SegmentBounds segment;
  // Up to the segment lookup, the counter game tells what went wrong; past it, a failed
  // pass ends quietly and the next one retries.
  try {
    if (switched_off(config)) {
      if (truthy(get_or_null(config, "defaultEffectEnabled")) &&
          deps_.arbiter.is_device_in_use_by_other(device_url, rules_.game))
        _apply_default_effect(config, device_url);
      return;
    }
    const Json& configured = get_or_null(config, "segmentId");
    if (unset(configured)) {
      log("sin segmentId");
      return;
    }
    std::int64_t segment_id = to_int(configured);
    device = devices::device_address(device_url);
    device_state = deps_.io.wled_state(*device);
    Json found = devices::find_segment(device_state, segment_id);
    if (found.is_null()) {
      log("segmento " + std::to_string(segment_id) + " no encontrado");
      return;
    }
    segment = devices::segment_bounds(found);
    if (segment.length == 0) {
      log("segmento " + std::to_string(segment_id) + " sin LEDs");
      return;
    }
    log("seg=" + std::to_string(segment_id) + " start=" + std::to_string(segment.start) +
        " stop=" + std::to_string(segment.stop) + " len=" + std::to_string(segment.length));
  } catch (const std::exception& e) {
    log("error " + cut_for_log(e.what()));
    return;
  }

  std::optional<devices::SegmentBounds> replica;
  const Json& replica_id = get_or_null(config, "replicateSegmentId");
  if (truthy(get_or_null(config, "replicateEnabled")) && !unset(replica_id)) {
    Json found = devices::find_segment(device_state, replica_id);
    if (!found.is_null()) replica = devices::segment_bounds(found);
  }

  std::int64_t lit = compute_lit_count(get_or_null(state, rules_.counter_key),
                                       value_or(config, rules_.target_key, 1),
                                       value_or(config, "ledCount", segment.length));
  Json brightness = value_or(config, "brightness", BRIGHTNESS_DEFAULT);
  const Json& gradient = get_or_null(config, "gradient");
  bool drop = truthy(get_or_null(config, "dropEffect"));
  FrameOutput out(deps_.io, *device, color_order_of(config));
  const Json& sent_last = get_or_null(state, "lastLit");
  std::int64_t last = std::max(is_empty(sent_last) ? std::int64_t{0} : to_int(sent_last), last_lit_);

  Bar bar{segment, replica, gradient, brightness};
  double delay = compute_drop_delay(segment.length);
  bool finished = for_each_bar_step(segment.length, last, lit, drop, [&](const BarStep& step) {
    bar.draw(out, step.lit, step.moving);
    return !step.moving || pace(delay);
  });
  if (!finished) return;
  last_lit_ = lit;
}

void EngineCore::_apply_default_effect(const Json& config, const std::string& device_url) {
  const Json& configured = get_or_null(config, "segmentId");
  if (unset(configured)) return;
  std::int64_t effect = to_int(value_or(config, "defaultEffectId", 0));
  Json colour = value_or(config, "defaultEffectColor", DEFAULT_EFFECT_COLOR);
  std::int64_t brightness = to_int(value_or(config, "brightness", BRIGHTNESS_DEFAULT));
  Json rgb = devices::_parse_hex(colour);

  Json segment = Json::object();
  segment["id"] = to_int(configured);
  segment["fx"] = effect;
  segment["on"] = true;
  segment["bri"] = brightness;
  if (!rgb.is_null()) segment["col"] = Json::array({rgb});
  Json body = Json::object();
  body["on"] = true;
  body["seg"] = Json::array({segment});
  try {
    deps_.io.wled_post_state(devices::device_address(device_url), body);
  } catch (const std::exception& e) {
    log("error aplicando efecto " + cut_for_log(e.what()));
    return;
  }
  log("efecto " + std::to_string(effect) + " aplicado a seg " + cut_for_log(text_form(configured)));
}

}  // namespace velarix::games
