#include "sio/backoff.hpp"

#include <algorithm>
#include <cmath>

namespace velarix::sio {

double reconnect_delay(const ClientOptions& options, int attempt, double u) {
  double first = std::max(0.0, options.reconnection_delay);
  if (attempt <= 1) return first;
  double cap = std::max(first, options.reconnection_delay_max);
  double base = std::min(cap, first * std::pow(2.0, std::min(attempt - 1, 30)));
  u = std::clamp(u, 0.0, 1.0);
  return base / 2 + u * (base / 2);
}

}  // namespace velarix::sio
