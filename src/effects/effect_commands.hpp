#pragma once
// The server's two effect actions. While a game holds the device, an effect is recorded in
// the registry and rendered by the connector; otherwise it is switched on in the device.
#include "devices/device_port.hpp"
#include "effects/effect_registry.hpp"
#include "util/json.hpp"

namespace velarix::effects {

// `device` is the device record the command named (or none), `data` the command record.
// Fails with a short text ("url vacia", a field that is no integer, a failed request).
void _wled_apply_effect(devices::DevicePort& port, EffectRegistry& registry, const Json* device, const Json& data);

// `segment` is the command's "segment": WLED's segment form with at least "id". An empty one
// does nothing; one that is not an object fails.
void _wled_restore_segment(devices::DevicePort& port, EffectRegistry& registry, const Json* device, const Json& data,
                           const Json& segment);

}  // namespace velarix::effects
