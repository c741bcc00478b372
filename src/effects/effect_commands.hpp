#pragma once
// The server's two effect actions. While a game holds the device, an effect is recorded in
// the registry and rendered by the connector; otherwise it is switched on in the device.
#include "devices/device_io.hpp"
#include "effects/effect_registry.hpp"
#include "games/arbiter.hpp"
#include "util/clock.hpp"
#include "util/command_action.hpp"
#include "util/json.hpp"
#include "util/log_sink.hpp"

namespace velarix::effects {

// What the effect actions use: the device I/O, the games' arbiter (a held device gets its
// effect drawn here), the log and the clock. Everything it refers to outlives the actions.
struct EffectDeps {
  devices::DeviceIo& io;
  const games::Arbiter& arbiter;
  LogSink log;
  const WallClock& clock;
};

// `device` is the device record the command named (or none), `data` the command record.
// Fails with a short text ("url vacia", a field that is no integer, a failed request).
void _wled_apply_effect(const EffectDeps& deps, EffectRegistry& registry, const Json* device, const Json& data);

// `segment` is the command's "segment": WLED's segment form with at least "id". An empty one
// does nothing; one that is not an object fails.
void _wled_restore_segment(const EffectDeps& deps, EffectRegistry& registry, const Json* device, const Json& data,
                           const Json& segment);

// "wled_apply_effect" and "wled_restore_segment", in that order; `registry` outlives them.
CommandActions effect_actions(const EffectDeps& deps, EffectRegistry& registry);

}  // namespace velarix::effects
