#pragma once
// The connector's side of the Socket.IO link: the handlers, the registration, and the client
// started for as long as the connector runs. Keeping the connection up is the client's: it
// retries a first connection that failed and reconnects after a loss, by one policy.
#include <atomic>
#include <functional>
#include <string>

#include "server/device_directory.hpp"
#include "sio/client.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/log_sink.hpp"
#include "util/repeat_fold.hpp"
#include "util/stop_event.hpp"

namespace velarix::server {

class ServerLink {
 public:
  struct Hooks {
    LogSink log;
    std::function<void(bool connected)> status;
    // Each "connector-command" payload, in arrival order, on the client's event thread.
    std::function<void(const Json& payload)> command;
  };

  ServerLink(sio::Client& client, std::string server_url, Json instance_id, const DeviceDirectory& devices,
             const WallClock& clock, Hooks hooks);

  // Registers the handlers on the client; once, before run().
  void wire();
  // Emits "register-connector" with the instance id, the current device list and a time stamp.
  void register_connector();
  // Starts the client, which keeps trying until it connects and reconnects after a loss; every
  // failed attempt is logged as "Socket error: ...", the same failure again folded into a count,
  // and a few failures in a row add one line of what to check. Returns once `stop` is set,
  // after calling the client's attempts off.
  void run(const StopEvent& stop);

 private:
  void socket_error(const char* kind, const std::string& text);

  sio::Client& client_;
  const std::string server_url_;
  const Json instance_id_;
  const DeviceDirectory& devices_;
  const WallClock& clock_;
  Hooks hooks_;
  FoldedLog socket_errors_;
  std::atomic<int> failures_in_a_row_{0};
};

}  // namespace velarix::server
