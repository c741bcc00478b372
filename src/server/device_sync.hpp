#pragma once
// The device list refresh, one of the two plain-HTTP loops beside the Socket.IO link (the
// health ping is the other). It never logs a failure: a failed refresh keeps the list.
#include <functional>
#include <string>

#include "server/device_directory.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/log_sink.hpp"
#include "util/stop_event.hpp"

namespace velarix::server {

inline constexpr const char* DEVICES_ENDPOINT = "/perifericos/api/devices";
inline constexpr double DEVICES_REFRESH_SEC = 10;
inline constexpr double DEVICES_FETCH_TIMEOUT_SEC = 5;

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

  // `on_changed` runs after a new list was adopted, before its log line. The pause between two
  // refreshes is waited through `clock`.
  DeviceSync(DeviceDirectory& devices, std::string server_url, LogSink log, std::function<void()> on_changed,
             const StopEvent& stop, Options options = {}, const WallClock& clock = system_clock());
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
  const WallClock& clock_;
  std::string hash_;  // canonical text of the list last adopted; used by the refresh thread only
};

}  // namespace velarix::server
