#pragma once
// The two plain-HTTP loops beside the Socket.IO link: the device list refresh and the health
// ping. Neither ever logs a failure: a failed refresh keeps the list, a failed ping reads as
// "perdida".
#include <functional>
#include <optional>
#include <string>

#include "server/device_directory.hpp"
#include "util/json.hpp"
#include "util/log_sink.hpp"
#include "util/stop_event.hpp"

namespace velarix::server {

inline constexpr const char* DEVICES_ENDPOINT = "/perifericos/api/devices";
inline constexpr const char* STATUS_ENDPOINT = "/api/system/status";
inline constexpr double DEVICES_REFRESH_SEC = 10;
inline constexpr double DEVICES_FETCH_TIMEOUT_SEC = 5;
inline constexpr double PING_INTERVAL_SEC = 5;
inline constexpr double PING_TIMEOUT_SEC = 3;

// The word the window shows for a health ping: round trip in milliseconds, or none.
std::string compute_quality(std::optional<double> rtt_ms, bool ok);

// The text two device lists are compared by: keys of every object sorted, record order kept.
std::string canonical_text(const Json& value);

// Tests shorten these to reach a time-out or the next pass quickly.
struct DeviceSyncOptions {
  double refresh_sec = DEVICES_REFRESH_SEC;
  double fetch_timeout_sec = DEVICES_FETCH_TIMEOUT_SEC;
};

// Fetches the device list from the server and adopts it when it changed.
class DeviceSync {
 public:
  using Options = DeviceSyncOptions;

  // `on_changed` runs after a new list was adopted, before its log line.
  DeviceSync(DeviceDirectory& devices, std::string server_url, LogSink log, std::function<void()> on_changed,
             const StopEvent& stop, Options options = {});
  void refresh_once();
  // Refreshes, then pauses `refresh_sec`, until `stop` is set.
  void run();

 private:
  DeviceDirectory& devices_;
  const std::string url_;
  LogSink log_;
  std::function<void()> on_changed_;
  const StopEvent& stop_;
  const Options options_;
  std::string hash_;  // canonical text of the list last adopted; used by the refresh thread only
};

struct HealthReport {
  std::string quality;
  std::optional<double> rtt_ms;
  bool ok = false;
};

struct LinkHealthOptions {
  double interval_sec = PING_INTERVAL_SEC;
  double timeout_sec = PING_TIMEOUT_SEC;
};

// The health ping: GET of the status endpoint every `interval_sec`.
class LinkHealth {
 public:
  using Options = LinkHealthOptions;

  LinkHealth(std::string server_url, std::function<void(const HealthReport&)> report, const StopEvent& stop,
             Options options = {});
  HealthReport ping_once(const std::string& status_url) const;
  void run();

 private:
  const std::string url_;
  std::function<void(const HealthReport&)> report_;
  const StopEvent& stop_;
  const Options options_;
};

}  // namespace velarix::server
