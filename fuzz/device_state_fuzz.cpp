// What a device says about itself, as the games and the render loop read it: the "/json/state"
// reply (its segments, their bounds, anything else a hostile or broken controller puts there)
// fed through the passes that draw, exactly as their threads run them: a counter bar with its
// replica and drop animation, the tap game's status strip, and one render-loop pass over a
// few local effects. No reply may crash or hang a pass, let anything but a std::exception out
// of the engines' pass (the engine thread drops those), or hand the wire a Frame that is not
// whole LEDs or is longer than a datagram.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "effects/kit.hpp"
#include "effects/render_loop.hpp"
#include "fake_port.hpp"
#include "fuzz_values.hpp"
#include "games/contador_engine.hpp"
#include "games/engine_core.hpp"
#include "games/status_strip.hpp"
#include "util/json_reader.hpp"

using namespace velarix;
using namespace velarix::games;

namespace {

constexpr double NOW_SEC = 1'700'000'000.0;
// Drop-animation Frames one pass may send before the fuzzer's pace ends it: enough to reach
// the replica's mapping and the landing of the first LEDs, few enough to keep a pass short.
constexpr int DROP_FRAMES = 24;
// A pass over the longest segments sends at most DROP_FRAMES + 1 Frames of 21,832 LEDs; far
// longer than this means something costs more than the Frames.
constexpr double PASS_LIMIT_SEC = 3.0;

const std::string URL = "http://127.0.0.1:1";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider in(bytes, size);
  fuzz::FakePort port(NOW_SEC);
  const std::int64_t bar = in.ConsumeIntegralInRange<int>(0, 4);
  const std::int64_t replica = in.ConsumeIntegralInRange<int>(-1, 4);
  const std::int64_t status = in.ConsumeIntegralInRange<int>(0, 4);
  const std::int64_t lit = in.ConsumeIntegralInRange<std::int64_t>(0, 30);
  const bool drop = in.ConsumeBool();
  port.state_fails = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  effects::SegmentEntries entries;
  for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
    effects::EffectEntry entry;
    entry.effect = in.ConsumeIntegralInRange<std::int64_t>(-1, 125);
    entry.start_time = NOW_SEC - in.ConsumeIntegralInRange<int>(0, 100) / 10.0;
    entries.emplace_back(in.ConsumeIntegralInRange<int>(-1, 4), entry);
  }
  if (in.ConsumeBool()) {
    try {
      port.device_state = read_json(in.ConsumeRemainingBytesAsString());
    } catch (const JsonError&) {
      return 0;  // the HTTP client refuses a reply that does not parse before anyone reads it
    }
  } else {
    port.device_state = fuzz::loose_device_state(in);
  }

  EngineCore counter(port.engine_deps(), CONTADOR_RULES);
  counter.stop();  // its passes run here, on this thread
  Json config = {{"segmentId", bar},  {"targetDiamonds", 30},      {"dropEffect", drop},
                 {"colorOrder", "GRB"}, {"replicateEnabled", replica >= 0}, {"replicateSegmentId", replica},
                 {"statusAnimation", "pulse"}, {"statusSegmentId", status}, {"statusBrightness", 255}};
  counter.update({{"deviceUrl", URL}, {"config", config}, {"state", {{"currentDiamonds", lit}}}});
  int frames = 0;
  fuzz::timed_pass("counter", PASS_LIMIT_SEC, [&] { counter.render_pass([&](double) { return ++frames < DROP_FRAMES; }); });

  // The strip's pulse at its brightest: the like is 2 s ahead of the clock, the pulse half-way.
  StatusStrip strip(port, port.clock());
  strip.status_last_like = NOW_SEC * 1000 + 2000;
  strip.status_pulse_start_at = NOW_SEC * 1000 - 100;
  strip.status_pulse_until = NOW_SEC * 1000 + 200;
  strip.status_next_pulse_at = NOW_SEC * 1000 + 500;
  EngineCore::Snapshot copy = counter.snapshot(StatusStrip::keys());
  copy.state["lastLikeAt"] = static_cast<std::int64_t>(NOW_SEC * 1000) + 2000;
  fuzz::timed_pass("status", PASS_LIMIT_SEC, [&] { strip._render_status(copy.config, copy.state, URL); });
  fuzz::timed_pass("status black-out", PASS_LIMIT_SEC, [&] { strip._blackout_status(copy.config, URL); });

  effects::Random rng;
  rng.seed(7);
  // The render loop catches per entry; nothing may come out of its pass.
  auto start = std::chrono::steady_clock::now();
  effects::render_device_pass(port, port.log_sink(), devices::device_address(URL), entries, NOW_SEC, rng);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (took.count() > PASS_LIMIT_SEC) fuzz::fail("render loop: a pass slower than the bound");
  return 0;
}
