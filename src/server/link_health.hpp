#pragma once
// The health ping, one of the two plain-HTTP loops beside the Socket.IO link: what the window's
// quality row shows. It never logs a failure: a failed ping reads as "perdida".
#include <functional>
#include <optional>
#include <string>

#include "util/clock.hpp"
#include "util/stop_event.hpp"

namespace velarix::server {

inline constexpr const char* STATUS_ENDPOINT = "/api/system/status";
inline constexpr double PING_INTERVAL_SEC = 5;
inline constexpr double PING_TIMEOUT_SEC = 3;

// The word the window shows for a health ping: round trip in milliseconds, or none.
std::string compute_quality(std::optional<double> rtt_ms, bool ok);

struct HealthReport {
  std::string quality;
  std::optional<double> rtt_ms;
  bool ok = false;
};

struct LinkHealthOptions {
  double interval_sec = PING_INTERVAL_SEC;
  double timeout_sec = PING_TIMEOUT_SEC;
};

// The health ping: GET of the status endpoint every `interval_sec`. The pause and the round
// trip are measured on `clock`.
class LinkHealth {
 public:
  using Options = LinkHealthOptions;

  LinkHealth(std::string server_url, std::function<void(const HealthReport&)> report, const StopEvent& stop,
             Options options = {}, const WallClock& clock = system_clock());
  HealthReport ping_once(const std::string& status_url) const;
  void run();

 private:
  const std::string url_;
  std::function<void(const HealthReport&)> report_;
  const StopEvent& stop_;
  const Options options_;
  const WallClock& clock_;
};

}  // namespace velarix::server
