/*
 * Requests the status endpoint in a loop until stopped, times each reply and hands the graded
 * result to the report callback on the looping thread.
 */
#include "server/link_health.hpp"

#include "net/http_client.hpp"
#include "net/url.hpp"

namespace velarix::server {

// Each bound belongs to the worse grade: 149.9 is excelente, 150 is buena, and 1000 is already
// perdida.
std::string compute_quality(std::optional<double> rtt_ms, bool ok) {
  if (!ok || !rtt_ms) return "perdida";
  if (*rtt_ms < 150) return "excelente";
  if (*rtt_ms < 400) return "buena";
  if (*rtt_ms < 1000) return "baja";
  return "perdida";
}

LinkHealth::LinkHealth(std::string server_url, std::function<void(const HealthReport&)> report, const StopEvent& stop,
                       Options options, const WallClock& clock)
    : url_(net::join_url_path(server_url, STATUS_ENDPOINT)),
      report_(std::move(report)),
      stop_(stop),
      options_(options),
      clock_(clock) {}

HealthReport LinkHealth::ping_once(const std::string& status_url) const {
  double started = clock_.steady();
  HealthReport r;
  try {
    net::Response reply = net::get(status_url, options_.timeout_sec, &stop_);
    r.rtt_ms = (clock_.steady() - started) * 1000.0;
    // A 4xx or 5xx reply still has a round trip, but ok is false and the grade is perdida.
    r.ok = reply.status < 400;
  } catch (const std::exception&) {
    // No reply: ok stays false and there is no round trip.
  }
  r.quality = compute_quality(r.rtt_ms, r.ok);
  return r;
}

void LinkHealth::run() {
  while (!stop_.is_set()) {
    HealthReport report = ping_once(url_);
    // A stop that came during the ping suppresses its report.
    if (stop_.is_set()) break;
    report_(report);
    stop_.wait_for(options_.interval_sec, clock_);
  }
}

}  // namespace velarix::server
