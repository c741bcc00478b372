// Every renderer of the catalogue with any length from 1 to 2,000 LEDs, any time (huge,
// negative, not finite), any colour and brightness: it returns a Frame of exactly that many
// LEDs or throws its own error (RenderError, or the numeric helpers' domain errors), which the
// render loop reports; it never crashes, hangs or returns a Frame of another size.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "effects/catalogue.hpp"
#include "fuzz_values.hpp"

using namespace velarix;
using namespace velarix::effects;

namespace {

// The loop's random source, made repeatable: the re-seeding from entropy that ends a seeded
// frame takes a fixed seed instead, so a crashing input crashes again.
class RepeatableRandom final : public RandomSource {
 public:
  explicit RepeatableRandom(std::int64_t seed) { inner_.seed(seed); }
  void seed(std::int64_t k) override { inner_.seed(k); }
  void seed_from_entropy() override { inner_.seed(0x5eed); }
  double rand() override { return inner_.rand(); }
  std::int64_t randint(std::int64_t a, std::int64_t b) override { return inner_.randint(a, b); }
  double uniform(double a, double b) override { return inner_.uniform(a, b); }

 private:
  Random inner_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider in(bytes, size);
  std::int64_t id = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int64_t>(0, EFFECT_COUNT - 1) : fuzz::edge_int(in);
  int L = in.ConsumeIntegralInRange<int>(1, 2000);
  RgbColor colour{in.ConsumeIntegral<std::uint8_t>(), in.ConsumeIntegral<std::uint8_t>(), in.ConsumeIntegral<std::uint8_t>()};
  int B = in.ConsumeBool() ? in.ConsumeIntegral<std::uint8_t>() : in.ConsumeIntegral<int>();
  RepeatableRandom rng(in.ConsumeIntegral<std::int64_t>());
  // Several instants of one renderer with one source: renderers that keep drawing from where
  // the previous frame left the source see the states a running loop gives them.
  for (int frame = 0; frame < 3 && (frame == 0 || in.remaining_bytes() > 0); ++frame) {
    double t = fuzz::edge_double(in);
    try {
      Frame f = render_effect(id, L, colour, B, t, rng);
      if (f.leds() != L || f.bytes().size() != static_cast<std::size_t>(3 * L))
        fuzz::fail("effect " + std::to_string(id) + " returned " + std::to_string(f.bytes().size()) + " bytes for " +
                   std::to_string(L) + " LEDs");
    } catch (const RenderError&) {
    } catch (const std::domain_error&) {
      // num::DivisionByZero and num::OutOfRange
    }
  }
  return 0;
}
