/*
 * Turns the client's options into reconnect timing: how long to wait before an attempt, and
 * whether a series continues.
 */
#include "sio/backoff.hpp"

#include <algorithm>
#include <cmath>

namespace velarix::sio {

ReconnectPolicy::ReconnectPolicy(const ClientOptions& options)
    : reconnection_(options.reconnection),
      reconnection_attempts_(options.reconnection_attempts),
      reconnection_delay_(options.reconnection_delay),
      reconnection_delay_max_(options.reconnection_delay_max),
      connect_retry_delay_(options.connect_retry_delay) {}

double ReconnectPolicy::delay(Series series, int attempt, double u) const {
  if (series == Series::first_connection) return attempt <= 1 ? 0.0 : std::max(0.0, connect_retry_delay_);
  double first = std::max(0.0, reconnection_delay_);
  if (attempt <= 1) return first;
  // The cap never drops below the first delay, so a smaller maximum cannot shorten it.
  double cap = std::max(first, reconnection_delay_max_);
  // With delay 1 and maximum 5, attempt 2 gives base 2 (waits 1 to 2 s) and attempt 4 gives min(5,
  // 8) = 5 (2.5 to 5 s).
  double base = std::min(cap, first * std::pow(2.0, std::min(attempt - 1, 30)));
  u = std::clamp(u, 0.0, 1.0);
  return base / 2 + u * (base / 2);
}

bool ReconnectPolicy::goes_on(Series series, int attempts_made) const {
  if (series == Series::first_connection) return true;
  return reconnection_ && (reconnection_attempts_ <= 0 || attempts_made < reconnection_attempts_);
}

}  // namespace velarix::sio
