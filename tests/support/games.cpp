/*
 * Builds the dependency structs for games and effects, passing I/O, arbiter and log through, with
 * the system clock.
 */
#include "support/games.hpp"

namespace velarix::test {

games::EngineDeps engine_deps(devices::DeviceIo& io, games::Arbiter& arbiter, LogSink log) {
  return {io, arbiter, {}, std::move(log), system_clock()};
}

effects::EffectDeps effect_deps(devices::DeviceIo& io, const games::Arbiter& arbiter, LogSink log) {
  return {io, arbiter, std::move(log), system_clock()};
}

}  // namespace velarix::test
