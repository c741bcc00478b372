#include "support/http_peer.hpp"

namespace velarix::test {

HttpPeer::HttpPeer() {
  handler_ = [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); };
  auto route = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  const char* any = R"(/.*)";
  server_.Get(any, route);
  server_.Post(any, route);
  server_.Put(any, route);
  server_.Delete(any, route);
  server_.Patch(any, route);
  server_.Options(any, route);
  // Connections stay open between requests as a device's would, but only for a second when
  // idle: stopping the server waits for idle connections to time out.
  server_.set_keep_alive_max_count(100000);
  server_.set_keep_alive_timeout(1);
  // Bound and listening before the thread starts, so early connections wait in the backlog.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

HttpPeer::~HttpPeer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void HttpPeer::handle(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void HttpPeer::serve(const httplib::Request& req, httplib::Response& res) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({req.method, req.path, req.target, req.body, req.get_header_value("Authorization"),
                         req.get_header_value("Content-Type")});
    client_ports_.insert(req.remote_port);
    handler = handler_;
  }
  handler(req, res);
}

std::vector<SeenRequest> HttpPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int HttpPeer::connections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(client_ports_.size());
}

}  // namespace velarix::test
