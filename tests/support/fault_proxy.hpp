#pragma once
// A misbehaving server in front of a good one: an HTTP proxy on 127.0.0.1 that forwards every
// request to `upstream_port` and, when told, spoils what comes back, the way a crashing server,
// a broken reverse proxy or a dropped connection would.
//
//   FaultProxy proxy(peer.port());     the connector is pointed at proxy.url()
//   proxy.fail_polls(3, 500)           the next 3 long polls are answered 500 without the server
//   proxy.truncate_polls(1)            the next poll body that carries a packet is cut in half
//                                      (its length header fixed, so it arrives "whole")
//   proxy.close_mid_body(1)            the next poll body that carries a packet stops half way:
//                                      the connection closes before the announced length
//   proxy.raw_route(path, 200, "<html>")  any request to `path` gets exactly this body
//   proxy.faults_done()                how many spoiled replies were sent so far
//
// Polls are the GETs of an open session (a "sid" in the query); packets are anything but the
// ping "2" and the no-op "6", so a spoiled body always holds what the server meant to say.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/sockets.hpp"

namespace velarix::test {

class FaultProxy {
 public:
  explicit FaultProxy(int upstream_port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void fail_polls(int count, int status);
  void truncate_polls(int count);
  void close_mid_body(int count);
  void raw_route(const std::string& path, int status, const std::string& body);
  int faults_done() const { return faults_done_.load(); }

 private:
  struct Route {
    int status;
    std::string body;
  };
  void accept_loop();
  void serve(sock::Socket client);

  int upstream_port_;
  sock::Socket listen_fd_ = sock::INVALID;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<sock::Socket> open_fds_;
  std::map<std::string, Route> routes_;
  int fail_polls_ = 0;
  int fail_status_ = 500;
  int truncate_polls_ = 0;
  int close_mid_body_ = 0;
  std::atomic<int> faults_done_{0};
};

}  // namespace velarix::test
