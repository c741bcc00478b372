#pragma once
// What the games and the effect actions need beside device I/O, in tests and benchmarks.
#include <atomic>
#include <string>
#include <string_view>

#include "devices/device_io.hpp"
#include "effects/effect_commands.hpp"
#include "games/arbiter.hpp"
#include "games/engine_core.hpp"
#include "support/drivers.hpp"

namespace velarix::test {

// An arbiter whose answer the test sets: every device held by another game, or none.
class FixedArbiter final : public games::Arbiter {
 public:
  explicit FixedArbiter(bool held = false) : held(held) {}
  void join(std::string, Holds) override {}
  void leave(std::string_view) override {}
  bool is_device_in_use_by_other(const std::string&, std::string_view) const override { return held.load(); }
  std::atomic<bool> held;
};

// What a game or the effect actions need beside `io`: no device list, the system clock.
games::EngineDeps engine_deps(devices::DeviceIo& io, games::Arbiter& arbiter, LogSink log = no_log());
effects::EffectDeps effect_deps(devices::DeviceIo& io, const games::Arbiter& arbiter, LogSink log = no_log());

}  // namespace velarix::test
