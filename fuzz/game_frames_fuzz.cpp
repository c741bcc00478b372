// The games on a configuration as loosely typed as the server may send it. An input whose first
// byte is even goes to the frame builders: each returns a Frame of exactly the requested
// length or throws an exception (which the engines catch per pass); no input crashes, hangs or
// makes a Frame of another size. An odd first byte plays a game engine: a run of updates
// (some past the bounds of what a game may hold) and passes of the main bar, with its replica
// and its drop animation, and of the status strip, on segments up to a datagram's worth of
// LEDs. What the engine holds must match what it accepted, all or nothing, and stay within the
// bounds; a pass must take no longer than its Frames justify.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fake_port.hpp"
#include "fuzz_values.hpp"
#include "games/contador_engine.hpp"
#include "games/engine_core.hpp"
#include "games/frame_builders.hpp"
#include "games/status_pulse.hpp"
#include "games/status_strip.hpp"
#include "games/taptap_engine.hpp"
#include "util/json_reader.hpp"
#include "util/json_rules.hpp"

using namespace velarix;
using namespace velarix::games;

namespace {

const std::vector<std::string> KEYS = {"current", "target", "ledCount", "gradient", "brightness", "statusColor",
                                       "statusPulseColorTo", "statusBrightness", "statusPulseGradientEnabled",
                                       "statusDirection", "colorOrder", "enabled"};

void expect_len(const Frame& f, std::int64_t leds, const char* who) {
  std::size_t want = static_cast<std::size_t>(std::max<std::int64_t>(0, leds)) * 3;
  if (f.size() != want) fuzz::fail(std::string(who) + ": Frame of the wrong size");
}

template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
    // The engines drop the Frame being built and go on.
  }
}

// ---------------------------------------------------------------- engine

// Every key either game reads, and a few a server may keep beside them.
const std::vector<std::string> GAME_KEYS = {
    "enabled", "segmentId", "replicateEnabled", "replicateSegmentId", "targetDiamonds", "targetLikes", "ledCount",
    "brightness", "gradient", "dropEffect", "colorOrder", "defaultEffectEnabled", "defaultEffectId",
    "defaultEffectColor", "statusAnimation", "statusSegmentId", "statusPulseMs", "statusPulseGapMs", "statusColor",
    "statusPulseColorTo", "statusBrightness", "statusPulseGradientEnabled", "statusDirection", "currentDiamonds",
    "currentLikes", "lastLit", "lastLikeAt", "theme", "title"};

constexpr double NOW_SEC = 1'700'000'000.0;
constexpr int DROP_FRAMES = 12;  // Frames of a drop animation before the fuzzer's pace ends it
// A pass costs its Frames (each at most a datagram's worth of LEDs, two when merged with a
// replica) and nothing that grows with what the game holds.
constexpr double PASS_LIMIT_SEC = 3.0;
constexpr int MAX_STEPS = 12;

// The JSON text size the engine counts for a map, key by key.
std::size_t bytes_of(const Json& map) {
  std::size_t total = 0;
  for (const auto& [key, value] : map.items())
    total += key.size() + value.dump(-1, ' ', false, Json::error_handler_t::replace).size();
  return total;
}

// Config or state keys as an update brings them: loose values, now and then one too many
// keys, a value too long, or a gradient past its bound.
Json update_part(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 15)) {
    case 0: {
      Json many = Json::object();
      std::size_t n = in.ConsumeIntegralInRange<std::size_t>(GAME_MAX_KEYS - 8, GAME_MAX_KEYS + 2);
      for (std::size_t i = 0; i < n; ++i) many["k" + std::to_string(i)] = i;
      return many;
    }
    case 1: {
      std::size_t n = in.ConsumeIntegralInRange<std::size_t>(GAME_MAX_BYTES - 64, GAME_MAX_BYTES + 8);
      return {{GAME_KEYS[in.ConsumeIntegralInRange<std::size_t>(0, GAME_KEYS.size() - 1)], std::string(n, 'x')}};
    }
    case 2: {
      Json gradient = Json::array();
      std::size_t n = in.ConsumeIntegralInRange<std::size_t>(GRADIENT_MAX_COLORS - 2, GRADIENT_MAX_COLORS + 2);
      for (std::size_t i = 0; i < n; ++i) gradient.push_back(i % 3 ? "#22c55e" : "#ef4444");
      return {{"gradient", gradient}};
    }
    default: return fuzz::loose_value(in, GAME_KEYS);
  }
}

// The engine's merge as it promises it: an update is taken whole or not at all, except that a
// configuration stays merged before a state that is no object.
void model_merge(Json& into, const Json& next) {
  if (!next.is_object()) return;
  for (const auto& [key, value] : next.items()) into[key] = value;
}

void check_bounds(const EngineCore& core) {
  EngineCore::Held held = core.held();
  if (held.config_keys > GAME_MAX_KEYS || held.state_keys > GAME_MAX_KEYS || held.config_bytes > GAME_MAX_BYTES ||
      held.state_bytes > GAME_MAX_BYTES)
    fuzz::fail("a game holds more than its bounds");
}

// Counting the model's bytes costs as much as the largest value, so it is done once a run;
// a wrong merge on the way shows in the counts at the end, or in what the passes copy.
void check_held(const EngineCore& core, const Json& config, const Json& state) {
  EngineCore::Held held = core.held();
  if (held.config_keys != config.size() || held.state_keys != state.size() || held.config_bytes != bytes_of(config) ||
      held.state_bytes != bytes_of(state))
    fuzz::fail("what the game holds differs from the updates it took");
}

void play_engine(FuzzedDataProvider& in) {
  fuzz::FakePort port(NOW_SEC);
  const bool tap = in.ConsumeBool();
  port.in_use_by_other = in.ConsumeBool();
  port.device_state = fuzz::loose_device_state(in);
  EngineCore core(port.engine_deps(), tap ? TAPTAP_RULES : CONTADOR_RULES);
  core.stop();  // its passes run here, on this thread
  StatusStrip strip(port, port.clock());
  Json config = Json::object(), state = Json::object();
  for (int step = 0; step < MAX_STEPS && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
      case 1: {
        Json payload = Json::object();
        if (in.ConsumeBool()) payload["deviceUrl"] = in.ConsumeBool() ? "http://127.0.0.1:1" : fuzz::loose_text(in);
        if (in.ConsumeBool()) payload["config"] = update_part(in);
        if (in.ConsumeBool()) payload["state"] = update_part(in);
        try {
          core.update(payload);
          model_merge(config, get_or_null(payload, "config"));
          model_merge(state, get_or_null(payload, "state"));
        } catch (const std::runtime_error& e) {
          if (std::string(e.what()) == STATE_NOT_OBJECT)
            model_merge(config, get_or_null(payload, "config"));
        }
        check_bounds(core);
        break;
      }
      case 2: {
        int frames = 0;
        int budget = in.ConsumeIntegralInRange<int>(1, DROP_FRAMES);
        fuzz::timed_pass("bar", PASS_LIMIT_SEC, [&] { core.render_pass([&](double) { return ++frames < budget; }); });
        break;
      }
      default: {
        port.clock_at(NOW_SEC + in.ConsumeIntegralInRange<int>(0, 2000) / 1000.0);
        EngineCore::Snapshot copy = core.snapshot(StatusStrip::keys());
        fuzz::timed_pass("status", PASS_LIMIT_SEC, [&] { strip._render_status(copy.config, copy.state, copy.device_url); });
        break;
      }
    }
  }
  check_held(core, config, state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size > 0 && bytes[0] % 2 == 1) {
    FuzzedDataProvider engine_in(bytes + 1, size - 1);
    play_engine(engine_in);
    return 0;
  }
  FuzzedDataProvider in(bytes, size);
  const std::int64_t total_len = in.ConsumeIntegralInRange<std::int64_t>(-3, 2000);
  const std::int64_t lit_len = fuzz::edge_int(in);
  const std::optional<std::int64_t> moving = in.ConsumeBool() ? std::optional(fuzz::edge_int(in)) : std::nullopt;
  const double phase = fuzz::edge_double(in);
  const double color_t = fuzz::edge_double(in);
  const double position = fuzz::edge_double(in);
  const std::int64_t index = fuzz::edge_int(in), source_len = fuzz::edge_int(in), target_len = fuzz::edge_int(in);
  const std::string order = fuzz::loose_text(in);
  const std::int64_t part_start = fuzz::edge_int(in);

  Json cfg;
  if (in.ConsumeBool()) {
    try {
      cfg = read_json(in.ConsumeRemainingBytesAsString());
    } catch (const JsonError&) {
      return 0;
    }
  } else {
    cfg = fuzz::loose_value(in, KEYS);
  }

  guarded([&] {
    std::int64_t lit =
        compute_lit_count(get_or_null(cfg, "current"), get_or_null(cfg, "target"), get_or_null(cfg, "ledCount"));
    if (lit < 0) fuzz::fail("negative lit count");
  });
  guarded([&] {
    double p =
        compute_pulse_progress(get_or_null(cfg, "target"), get_or_null(cfg, "current"), get_or_null(cfg, "ledCount"));
    if (!(p >= 0.0 && p <= 1.0)) fuzz::fail("pulse progress outside [0, 1]");
  });
  guarded([&] {
    Frame f = build_ddp_data(total_len, lit_len, get_or_null(cfg, "gradient"), get_or_null(cfg, "brightness"), moving);
    expect_len(f, total_len, "build_ddp_data");
    apply_color_order(order, f);
    expect_len(f, total_len, "apply_color_order");
    Frame replica(f);
    const FramePart parts[] = {{0, f}, {part_start, replica}};
    expect_len(merge_ddp_buffers(total_len, parts), total_len, "merge_ddp_buffers");
  });
  guarded([&] {
    expect_len(build_status_pulse_data(total_len, cfg, phase, position, color_t), total_len, "build_status_pulse_data");
  });
  guarded([&] { (void)color_at(position, get_or_null(cfg, "gradient")); });
  guarded([&] { (void)clamp_number(get_or_null(cfg, "brightness"), 0, 255, 128); });
  guarded([&] {
    std::int64_t mapped = map_index(index, source_len, target_len);
    // Past 2^53 LEDs the double arithmetic cannot name every LED; segments hold at most a
    // datagram's worth (DDP_MAX_LEDS).
    constexpr std::int64_t EXACT = std::int64_t{1} << 53;
    if (target_len > 0 && target_len <= EXACT && source_len <= EXACT && index >= 0 && index < source_len &&
        (mapped < 0 || mapped >= target_len))
      fuzz::fail("map_index left the target bar");
  });
  double delay = compute_drop_delay(total_len);
  if (!(delay >= 0.008 && delay <= 0.030)) fuzz::fail("drop delay outside 8-30 ms");
  return 0;
}
