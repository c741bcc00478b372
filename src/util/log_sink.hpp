#pragma once
// Where a subsystem's log lines go: one plain line per call, from any thread, never blocking.
#include <atomic>
#include <functional>
#include <string>

namespace velarix {

using LogSink = std::function<void(std::string line)>;

// For lines that could come many times a second: true for the one caller that takes the turn
// to log, at most once per `interval_sec`. The compare-and-swap keeps two threads that see the
// same old time from both logging; a clock set back logs at once rather than staying silent
// until it catches up.
inline bool take_log_turn(std::atomic<double>& last, double now, double interval_sec) {
  double prev = last.load();
  if (now >= prev && now - prev < interval_sec) return false;
  return last.compare_exchange_strong(prev, now);
}

}  // namespace velarix
