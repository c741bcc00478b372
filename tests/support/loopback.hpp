#pragma once
// Fake devices on 127.0.0.1: an HTTP server that records every request it serves (and the TCP
// connections they came on), and a UDP socket that receives datagrams.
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

#include "support/sockets.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"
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
  sock::Socket fd_ = sock::INVALID;
  int port_ = 0;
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

}  // namespace velarix::test
