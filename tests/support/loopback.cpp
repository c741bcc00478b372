#include "support/loopback.hpp"

#include <random>
#include <stdexcept>

#include "net/http_client.hpp"
#include "net/url.hpp"
#include "support/sockets.hpp"

namespace velarix::test {

std::string SeenRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

bool SeenRequest::has_header(const std::string& name) const { return headers.count(name) > 0; }

HttpDevice::HttpDevice(const std::string& host) : host_(host) {
  // Keep connections open as long as a client wants within a test, so reuse is the client's
  // choice alone. No Nagle delay either: a reply written in two pieces would otherwise wait
  // for the client's delayed acknowledgement.
  server_.set_keep_alive_max_count(100000);
  server_.set_keep_alive_timeout(5);
  server_.set_socket_options([](socket_t s) {
    httplib::default_socket_options(s);
    sock::set_int_option(s, IPPROTO_TCP, TCP_NODELAY, 1);
  });
  // Recorded just before the reply is written, when the body has been read, so a caller that
  // has its reply also finds its request here.
  server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    SeenRequest seen;
    seen.method = req.method;
    seen.path = req.path;
    seen.target = req.target;
    seen.body = req.body;
    for (const auto& [k, v] : req.headers) seen.headers.emplace(k, v);
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(seen));
    peers_.emplace(req.remote_addr, req.remote_port);
  });
  port_ = server_.bind_to_any_port(host_);
  if (port_ <= 0) throw std::runtime_error("no loopback port for the test device");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  wait_until([this] { return server_.is_running(); }, 5.0);
}

HttpDevice::~HttpDevice() {
  // A kept-alive connection holds a server thread until the client lets go; the test's own
  // thread made the calls in nearly every case, so it lets go here.
  net::close_connections_of_this_thread();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<SeenRequest> HttpDevice::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpDevice::connections() const {
  std::lock_guard lock(mutex_);
  return peers_.size();
}

void HttpDevice::clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  peers_.clear();
}

UdpReceiver::UdpReceiver(const std::string& host, int port) {
  fd_ = sock::open(SOCK_DGRAM);
  if (fd_ == sock::INVALID) throw std::runtime_error("udp socket");
  sock::set_int_option(fd_, SOL_SOCKET, SO_RCVBUF, 4 * 1024 * 1024);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    sock::close(fd_);
    throw std::runtime_error("udp address " + host);
  }
  if (!sock::bind_ipv4(fd_, addr)) {
    sock::close(fd_);
    fd_ = sock::INVALID;
    throw std::runtime_error("udp bind " + host + ":" + std::to_string(port));
  }
  port_ = sock::local_port(fd_);
}

UdpReceiver::~UdpReceiver() { sock::close(fd_); }

std::optional<std::vector<std::uint8_t>> UdpReceiver::receive(double timeout_sec) {
  if (!sock::readable(fd_, static_cast<int>(timeout_sec * 1000))) return std::nullopt;
  std::vector<std::uint8_t> buf(70000);
  long n = sock::recv_some(fd_, buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

FakeWled::FakeWled(Json state) {
  std::random_device entropy;
  for (int attempt = 0;; ++attempt) {
    host_ = "127." + std::to_string(1 + entropy() % 250) + "." + std::to_string(entropy() % 256) + "." +
            std::to_string(1 + entropy() % 250);
    try {
      ddp_ = std::make_unique<UdpReceiver>(host_, 4048);
      break;
    } catch (const std::runtime_error&) {
      if (attempt > 50) throw;
    }
  }
  http_ = std::make_unique<HttpDevice>(host_);
  http_->server().Get("/json/state", [body = state.dump()](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  http_->server().Post("/json/state", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"success":true})", "application/json");
  });
}

std::vector<Json> FakeWled::posts() const {
  std::vector<Json> out;
  for (const auto& r : http_->requests())
    if (r.method == "POST" && r.path == "/json/state") out.push_back(Json::parse(r.body));
  return out;
}

std::optional<DdpFrame> UdpReceiver::receive_ddp(double timeout_sec) {
  auto d = receive(timeout_sec);
  if (!d || d->size() < 10) return std::nullopt;
  const auto& b = *d;
  std::uint32_t offset = (std::uint32_t{b[4]} << 24) | (std::uint32_t{b[5]} << 16) | (std::uint32_t{b[6]} << 8) | b[7];
  return DdpFrame{offset / 3, std::vector<std::uint8_t>(b.begin() + 10, b.end()), std::chrono::steady_clock::now()};
}

int closed_tcp_port() {
  sock::Socket fd = sock::open(SOCK_STREAM);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sock::bind_ipv4(fd, addr);
  int port = sock::local_port(fd);
  sock::close(fd);
  return port;
}

}  // namespace velarix::test
