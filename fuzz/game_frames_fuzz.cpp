// The games' frame builders on a configuration as loosely typed as the server may send it:
// each builder returns a Frame of exactly the requested length or throws an exception (which
// the engines catch per pass); no input crashes, hangs or makes a Frame of another size.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_values.hpp"
#include "games/frame_builders.hpp"
#include "games/status_pulse.hpp"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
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
