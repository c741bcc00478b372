/*
 * Carries out the two effect commands, either in the registry or by posting a state to the device.
 * Both resolve the device address first, and its base URL doubles as the registry key. Applying
 * stores an entry when the arbiter reports the device in use, and posts otherwise. Restoring drops
 * any matching entry and then posts the given segment in either case.
 */
#include "effects/effect_commands.hpp"

#include <cmath>
#include <stdexcept>

#include "devices/device_address.hpp"
#include "devices/wled.hpp"
#include "util/json_rules.hpp"

namespace velarix::effects {

namespace {

// Only an absent key gives 0; a value that is present, even null, goes to to_int.
std::int64_t int_or_zero(const Json& data, const char* key) {
  auto it = data.find(key);
  return it == data.end() ? 0 : to_int(*it);
}

}  // namespace

void _wled_apply_effect(const EffectDeps& deps, EffectRegistry& registry, const Json* device, const Json& data) {
  devices::DeviceAddress address = devices::device_address(device, data);
  const std::string& base = address.base_url();
  std::int64_t segment = int_or_zero(data, "segmentId");
  std::int64_t effect = int_or_zero(data, "effectId");
  // Null when the colour is missing or unreadable. The stored entry then keeps its default colour,
  // and the HTTP body leaves out "col".
  Json rgb = devices::_parse_hex(get_or_null(data, "color"));

  if (deps.arbiter.is_device_in_use_by_other(base, "")) {
    EffectEntry entry;
    entry.effect = effect;
    if (rgb.is_array()) entry.color = RgbColor{rgb[0].get<int>(), rgb[1].get<int>(), rgb[2].get<int>()};
    entry.brightness = DEFAULT_EFFECT_BRIGHTNESS;
    entry.start_time = deps.clock.now();
    // Stored first: past the registry's bounds the command fails without a line that says
    // the effect is applied.
    registry.store(base, segment, entry);
    deps.log("Aplicando efecto " + std::to_string(effect) + " por DDP (dispositivo en uso)");
    return;
  }

  deps.log("Aplicando efecto " + std::to_string(effect) + " por HTTP");
  Json seg = Json::object();
  seg["id"] = segment;
  seg["fx"] = effect;
  seg["on"] = true;
  // "col" is a list of colours, so the single one is wrapped: [[34, 197, 94]].
  if (rgb.is_array()) seg["col"] = Json::array({rgb});
  Json body = Json::object();
  body["on"] = true;
  body["seg"] = Json::array({seg});
  deps.io.wled_post_state(address, body);
}

void _wled_restore_segment(const EffectDeps& deps, EffectRegistry& registry, const Json* device, const Json& data,
                           const Json& segment) {
  if (is_empty(segment)) return;
  if (!segment.is_object()) throw std::runtime_error("segmento inválido");
  devices::DeviceAddress address = devices::device_address(device, data);
  const std::string& base = address.base_url();
  const Json& id = get_or_null(segment, "id");
  // The registry is keyed by number: an id written as text finds no entry.
  if (id.is_number()) {
    double as_real = id.get<double>();
    // 3.0 reaches segment 3, while 3.5 matches none. The magnitude limit keeps the cast to int64
    // defined.
    if (std::isfinite(as_real) && as_real == std::trunc(as_real) && std::abs(as_real) < 9.0e18) {
      // Removed before the post, so the entry stays gone even if the request fails.
      registry.remove(base, static_cast<std::int64_t>(as_real),
                      [&] { deps.log("Efecto DDP detenido en segmento " + text_form(id)); });
    }
  }
  Json body = Json::object();
  body["seg"] = Json::array({segment});
  const Json& on = get_or_null(segment, "on");
  body["on"] = segment.contains("on") ? on : Json(true);
  deps.io.wled_post_state(address, body);
}

// Each lambda copies `deps`, whose reference members still point at the caller's objects;
// `registry` is captured by reference.
CommandActions effect_actions(const EffectDeps& deps, EffectRegistry& registry) {
  return {
      {"wled_apply_effect", CommandTarget::device,
       [deps, &registry](const Json* d, const Json& c) {
         _wled_apply_effect(deps, registry, d, c);
         return Json();
       }},
      {"wled_restore_segment", CommandTarget::device,
       [deps, &registry](const Json* d, const Json& c) {
         _wled_restore_segment(deps, registry, d, c, value_or(c, "segment", nullptr));
         return Json();
       }},
  };
}

}  // namespace velarix::effects
