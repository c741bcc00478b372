// A fleet of fake WLED devices on loopback for the venue benchmark (bench/venue_bench.py): per
// device an HTTP/1.1 keep-alive server answering GET /json/state with a state of S segments of L
// LEDs each, and a DDP receiver on port 4048 that counts well-formed frames per segment. DDP's
// port is fixed, so every device has a loopback address of its own: 127.R.(1 + i / 250).(1 + i % 250)
// for device i of range R. Each range is served by a thread of its own, so two clients measured
// side by side (one range each) do not queue behind each other here.
//
//   venue_fleet --ranges R1[,R2...] --devices N --segments S --leds L [--http-port P]
//
// Prints "ready" once every socket is bound. Reads commands on standard input, one a line:
//   report  -> "range R frames f0 f1 ... gets g0 g1 ... read_us M" for each range: frames per
//              device and segment (device-major), state reads per device (the probe's apart),
//              and the median round
//              trip of a probe's keep-alive state reads of device 0 since the last report
//   quit    -> ends.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

namespace {

using asio::ip::tcp;
using asio::ip::udp;

struct Options {
  std::vector<int> ranges;
  int devices = 1;
  int segments = 1;
  int leds = 300;
  int http_port = 8088;
};

std::string address_of(int range, int device) {
  return "127." + std::to_string(range) + "." + std::to_string(1 + device / 250) + "." +
         std::to_string(1 + device % 250);
}

// A state shaped like a real controller's, so that reading it costs what it costs there.
std::string state_json(int segments, int leds) {
  std::string s =
      "{\"on\":true,\"bri\":128,\"transition\":7,\"ps\":-1,\"pl\":-1,"
      "\"nl\":{\"on\":false,\"dur\":60,\"mode\":1,\"tbri\":0,\"rem\":-1},"
      "\"udpn\":{\"send\":false,\"recv\":true,\"sgrp\":1,\"rgrp\":1},\"lor\":0,\"mainseg\":0,\"seg\":[";
  for (int i = 0; i < segments; ++i) {
    if (i) s += ',';
    s += "{\"id\":" + std::to_string(i) + ",\"start\":" + std::to_string(i * leds) +
         ",\"stop\":" + std::to_string((i + 1) * leds) + ",\"len\":" + std::to_string(leds) +
         ",\"grp\":1,\"spc\":0,\"of\":0,\"on\":true,\"frz\":false,\"bri\":255,\"cct\":127,\"set\":0,"
         "\"n\":\"Segment " + std::to_string(i) +
         "\",\"col\":[[255,160,0],[0,0,0],[0,0,0]],\"fx\":0,\"sx\":128,\"ix\":128,\"pal\":0,"
         "\"c1\":128,\"c2\":128,\"c3\":16,\"sel\":true,\"rev\":false,\"mi\":false,\"o1\":false,"
         "\"o2\":false,\"o3\":false,\"si\":0,\"m12\":0}";
  }
  s += "]}";
  return s;
}

struct Range {
  int id;
  asio::io_context io;
  std::vector<std::atomic<std::uint64_t>> frames;  // device * segments + segment
  std::vector<std::atomic<std::uint64_t>> gets;
  Range(int id_, int devices, int segments)
      : id(id_), frames(static_cast<std::size_t>(devices) * segments), gets(devices) {}
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket socket, const std::string& reply, std::atomic<std::uint64_t>& gets)
      : socket_(std::move(socket)), reply_(reply), gets_(gets) {
    socket_.set_option(tcp::no_delay(true));
  }
  void start() { read(); }

 private:
  void read() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(chunk_), [this, self](std::error_code ec, std::size_t n) {
      if (ec) return;
      in_.append(chunk_.data(), n);
      answer();
    });
  }
  void answer() {
    // Every complete request gets the state; a body (a POST's) is skipped by its length.
    std::string out;
    bool close = false;
    for (;;) {
      auto end = in_.find("\r\n\r\n");
      if (end == std::string::npos) break;
      std::size_t body = 0;
      auto cl = in_.find("Content-Length:");
      if (cl == std::string::npos) cl = in_.find("content-length:");
      if (cl != std::string::npos && cl < end) body = std::strtoul(in_.c_str() + cl + 15, nullptr, 10);
      if (in_.size() < end + 4 + body) break;
      std::string head = in_.substr(0, end);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      close = head.find("connection: close") != std::string::npos;
      in_.erase(0, end + 4 + body);
      if (head.find("?probe") == std::string::npos) gets_.fetch_add(1, std::memory_order_relaxed);
      out += reply_;
      if (close) break;
    }
    if (out.empty()) return read();
    auto self = shared_from_this();
    out_ = std::move(out);
    asio::async_write(socket_, asio::buffer(out_), [this, self, close](std::error_code ec, std::size_t) {
      if (ec) return;
      if (close) {
        std::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        return;
      }
      answer();
    });
  }

  tcp::socket socket_;
  const std::string& reply_;
  std::atomic<std::uint64_t>& gets_;
  std::array<char, 4096> chunk_{};
  std::string in_, out_;
};

struct Device {
  Range& range;
  int index;
  tcp::acceptor acceptor;
  udp::socket receiver;
  udp::endpoint from;
  std::vector<std::uint8_t> datagram = std::vector<std::uint8_t>(65536);
  const std::string& reply;
  int segments, leds;

  Device(Range& r, int i, const Options& o, const std::string& reply_)
      : range(r), index(i), acceptor(r.io), receiver(r.io), reply(reply_), segments(o.segments), leds(o.leds) {
    auto address = asio::ip::make_address_v4(address_of(r.id, i));
    tcp::endpoint http_at(address, static_cast<unsigned short>(o.http_port));
    acceptor.open(http_at.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(http_at);
    acceptor.listen(64);
    receiver.open(udp::v4());
    receiver.bind(udp::endpoint(address, 4048));
    receiver.set_option(asio::socket_base::receive_buffer_size(1 << 20));
  }
  void accept() {
    acceptor.async_accept([this](std::error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<HttpConnection>(std::move(s), reply, range.gets[index])->start();
      accept();
    });
  }
  void receive() {
    receiver.async_receive_from(asio::buffer(datagram), from, [this](std::error_code ec, std::size_t n) {
      if (!ec && n == 10 + 3 * static_cast<std::size_t>(leds)) {
        std::uint32_t offset = (std::uint32_t(datagram[4]) << 24) | (std::uint32_t(datagram[5]) << 16) |
                               (std::uint32_t(datagram[6]) << 8) | datagram[7];
        std::uint32_t segment = offset / 3 / leds;
        if (offset % (3 * leds) == 0 && segment < static_cast<std::uint32_t>(segments))
          range.frames[static_cast<std::size_t>(index) * segments + segment].fetch_add(1, std::memory_order_relaxed);
      }
      receive();
    });
  }
};

// Keep-alive state reads of one device, one every 50 ms, as a render loop makes them: the
// "read time" of the bound 1 / (0.05 s + read time).
class Probe {
 public:
  Probe(int range, const Options& o) : address_(address_of(range, 0)), port_(o.http_port) {}
  void run(const std::atomic<bool>& stop) {
    asio::io_context io;
    tcp::socket socket(io);
    std::string request = "GET /json/state?probe HTTP/1.1\r\nHost: " + address_ + "\r\nConnection: keep-alive\r\n\r\n";
    std::string in;
    std::array<char, 65536> chunk{};
    while (!stop.load()) {
      try {
        if (!socket.is_open()) {
          socket.connect(tcp::endpoint(asio::ip::make_address_v4(address_), static_cast<unsigned short>(port_)));
          socket.set_option(tcp::no_delay(true));
        }
        auto t0 = std::chrono::steady_clock::now();
        asio::write(socket, asio::buffer(request));
        in.clear();
        std::size_t want = std::string::npos;
        while (want == std::string::npos || in.size() < want) {
          std::size_t n = socket.read_some(asio::buffer(chunk));
          in.append(chunk.data(), n);
          auto end = in.find("\r\n\r\n");
          if (want == std::string::npos && end != std::string::npos) {
            auto cl = in.find("Content-Length: ");
            want = end + 4 + std::strtoul(in.c_str() + cl + 16, nullptr, 10);
          }
        }
        double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        std::lock_guard lock(mutex_);
        samples_.push_back(us);
      } catch (const std::exception&) {
        std::error_code ignored;
        socket.close(ignored);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  double take_median() {
    std::lock_guard lock(mutex_);
    if (samples_.empty()) return 0;
    std::sort(samples_.begin(), samples_.end());
    double m = samples_[samples_.size() / 2];
    samples_.clear();
    return m;
  }

 private:
  std::string address_;
  int port_;
  std::mutex mutex_;
  std::vector<double> samples_;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--ranges") {
      std::stringstream in(value);
      for (std::string part; std::getline(in, part, ',');) o.ranges.push_back(std::stoi(part));
    } else if (key == "--devices") {
      o.devices = std::stoi(value);
    } else if (key == "--segments") {
      o.segments = std::stoi(value);
    } else if (key == "--leds") {
      o.leds = std::stoi(value);
    } else if (key == "--http-port") {
      o.http_port = std::stoi(value);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  if (o.ranges.empty() || o.devices < 1 || o.devices > 250 * 250 || o.segments < 1) {
    std::cerr << "usage: venue_fleet --ranges R1[,R2] --devices N --segments S --leds L [--http-port P]\n";
    return 2;
  }
  std::string body = state_json(o.segments, o.leds);
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + body;
  std::vector<std::unique_ptr<Range>> ranges;
  std::vector<std::unique_ptr<Device>> devices;
  std::vector<std::unique_ptr<Probe>> probes;
  try {
    for (int r : o.ranges) {
      ranges.push_back(std::make_unique<Range>(r, o.devices, o.segments));
      for (int i = 0; i < o.devices; ++i) {
        devices.push_back(std::make_unique<Device>(*ranges.back(), i, o, reply));
        devices.back()->accept();
        devices.back()->receive();
      }
      probes.push_back(std::make_unique<Probe>(r, o));
    }
  } catch (const std::exception& e) {
    std::cerr << "venue_fleet: " << e.what() << "\n";
    return 1;
  }
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  for (auto& r : ranges) threads.emplace_back([&r] {
    auto work = asio::make_work_guard(r->io);
    r->io.run();
  });
  for (auto& p : probes) threads.emplace_back([&p, &stop] { p->run(stop); });
  std::cout << "ready " << body.size() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    if (line != "report") continue;
    std::ostringstream out;
    for (std::size_t k = 0; k < ranges.size(); ++k) {
      auto& r = *ranges[k];
      out << "range " << r.id << " frames";
      for (auto& f : r.frames) out << ' ' << f.load();
      out << " gets";
      for (auto& g : r.gets) out << ' ' << g.load();
      out << " read_us " << probes[k]->take_median() << "\n";
    }
    std::cout << out.str() << std::flush;
  }
  stop = true;
  for (auto& r : ranges) r->io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
