#pragma once
// A real HTTP server on a free loopback port whose replies a test programs as it goes, and
// which records the requests it received.
#include <httplib.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velarix::test {

struct SeenRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and raw query as sent
  std::string body;
  std::string authorization;
  std::string content_type;
};

class HttpPeer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  HttpPeer();
  ~HttpPeer();

  // Replaces the handler for every method and path.
  void handle(Handler handler);
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<SeenRequest> requests() const;
  // TCP connections that carried requests so far (told apart by their client port).
  int connections() const;

 private:
  void serve(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  int port_ = 0;
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<SeenRequest> requests_;
  std::set<int> client_ports_;
  std::thread thread_;
};

}  // namespace velarix::test
