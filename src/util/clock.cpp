#include "util/clock.hpp"

#include <chrono>
#include <cmath>

namespace velarix {

std::int64_t WallClock::now_ms() const {
  return static_cast<std::int64_t>(std::trunc(now() * 1000.0));
}

double SystemClock::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

const WallClock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace velarix
