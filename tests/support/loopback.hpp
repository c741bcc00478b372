#pragma once
// Fake devices on 127.0.0.1: an HTTP server that records every request it serves (and the TCP
// connections they came on), and a UDP socket that receives datagrams. Plus a ConnectorApp
// that talks to nothing but these, with logs read straight from its event queue.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/connector_app.hpp"
#include "app/headless_host.hpp"
#include "devices/driver_io.hpp"
#include "effects/effect_commands.hpp"
#include "games/arbiter.hpp"
#include "games/engine_core.hpp"
#include "util/log_sink.hpp"
#include "support/test_support.hpp"
#include "util/clock.hpp"
#include "util/stop_event.hpp"

namespace velarix::test {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string target;  // as on the request line: path and raw query, not decoded
  std::string body;
  std::multimap<std::string, std::string> headers;
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

class HttpDevice {
 public:
  // Listens on a free port of `host`, a loopback address.
  explicit HttpDevice(const std::string& host = "127.0.0.1");
  ~HttpDevice();
  HttpDevice(const HttpDevice&) = delete;
  HttpDevice& operator=(const HttpDevice&) = delete;

  // Register handlers before the first request; `server()` is the cpp-httplib server.
  httplib::Server& server() { return server_; }
  int port() const { return port_; }
  std::string url() const { return "http://" + host_ + ":" + std::to_string(port_); }

  std::vector<SeenRequest> requests() const;
  // Distinct TCP connections that requests arrived on.
  std::size_t connections() const;
  void clear();

 private:
  httplib::Server server_;
  std::string host_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
  std::set<std::pair<std::string, int>> peers_;
};

// A DDP datagram as received: the LED its data starts at and the frame bytes.
struct DdpFrame {
  std::uint32_t first_led;
  std::vector<std::uint8_t> data;
  std::chrono::steady_clock::time_point at;
};

class UdpReceiver {
 public:
  // Bound to `host`:`port` (0: a free port); throws when that is taken.
  explicit UdpReceiver(const std::string& host = "127.0.0.1", int port = 0);
  ~UdpReceiver();
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;
  int port() const { return port_; }
  // The next datagram, or none within `timeout_sec`.
  std::optional<std::vector<std::uint8_t>> receive(double timeout_sec = 2.0);
  // The next DDP datagram, read from its header (a shorter datagram counts as none).
  std::optional<DdpFrame> receive_ddp(double timeout_sec = 2.0);

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The drivers the application uses, with each DDP frame sent to `udp_port` of the host it was
// meant for instead of the port it names (4048), so a UdpReceiver on a free port gets it.
class DdpRedirectPort final : public devices::DriverIo {
 public:
  explicit DdpRedirectPort(int udp_port);
  ~DdpRedirectPort() override;
  void ddp_send(const std::string& host, std::int64_t port, std::int64_t first_led,
                std::span<const std::uint8_t> data) override;

  // Set once a frame named a port other than the DDP default.
  std::atomic<bool> wrong_port{false};

 private:
  int udp_port_;
  StopEvent cancel_;
};

// A WLED controller on a loopback address of its own (127.x.y.z, x > 0), so that its DDP
// receiver can sit on the real port 4048 while other suites run theirs: GET /json/state serves
// the state it is given, POST /json/state is recorded and answered {"success":true}.
class FakeWled {
 public:
  explicit FakeWled(Json state = Json::parse(R"({"on":true,"seg":[{"id":0,"start":0,"stop":10}]})"));
  std::string host() const { return host_; }
  std::string url() const { return http_->url(); }
  HttpDevice& http() { return *http_; }
  UdpReceiver& ddp() { return *ddp_; }
  // The POST bodies received, parsed.
  std::vector<Json> posts() const;

 private:
  std::string host_;
  std::unique_ptr<UdpReceiver> ddp_;
  std::unique_ptr<HttpDevice> http_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
int closed_tcp_port();

// An arbiter whose answer the test sets: every device held by another game, or none.
class FixedArbiter final : public games::Arbiter {
 public:
  explicit FixedArbiter(bool held = false) : held(held) {}
  void join(std::string, Holds) override {}
  void leave(std::string_view) override {}
  bool is_device_in_use_by_other(const std::string&, std::string_view) const override { return held.load(); }
  std::atomic<bool> held;
};

// A log that keeps nothing.
inline LogSink no_log() {
  return [](std::string) {};
}

// What a game or the effect actions need beside `io`: no device list, the system clock.
games::EngineDeps engine_deps(devices::DeviceIo& io, games::Arbiter& arbiter, LogSink log = no_log());
effects::EffectDeps effect_deps(devices::DeviceIo& io, const games::Arbiter& arbiter, LogSink log = no_log());

// The device drivers without the application: a stop signal that cancels every call, and the
// lines they log (the DDP sender's and the Tasmota action's), as the application would show them.
struct DriversHarness {
  explicit DriversHarness(const WallClock& clock = system_clock());
  StopEvent stop;
  LogSink log;
  devices::DriverIo drivers;
  // The log lines since the last call.
  std::vector<std::string> take_logs();

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A ConnectorApp over a temporary folder. Without settings it contacts no server; its
// timers never run unless a test runs `host`, so tests drive single passes by hand.
struct AppHarness {
  explicit AppHarness(const WallClock& clock = system_clock(), const std::string& settings_json = "");
  TempDir dir;
  HeadlessHost host;
  RecordingView view;
  std::unique_ptr<ConnectorApp> app;
  // The log lines posted since the last call.
  std::vector<std::string> take_logs();
};

}  // namespace velarix::test
