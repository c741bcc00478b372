// The device loop's plain HTTP: the reply reader fed as bytes come, and kept GETs against
// loopback servers that answer, close, stall or overflow, on one loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "net/device_loop.hpp"
#include "net/http_reply.hpp"
#include "net/udp.hpp"
#include "net/udp_batch.hpp"
#include "support/loopback.hpp"

using namespace velarix;
using namespace velarix::net;
using Step = HttpReplyReader::Step;

namespace {

struct Read {
  Step step = Step::more;
  long status = 0;
  std::string body;
  bool keep_alive = false;
  std::string error;
  std::size_t left = 0;  // bytes past the reply
};

// Feeds `bytes` in pieces of `piece` bytes (0: all at once), then the end of the stream when
// `closed`.
Read read_reply(const std::string& bytes, std::size_t piece, bool closed = false, std::size_t max_body = 100) {
  HttpReplyReader r(max_body);
  Read out;
  out.step = Step::more;
  std::size_t at = 0;
  while (at < bytes.size() && out.step == Step::more) {
    std::size_t n = piece ? std::min(piece, bytes.size() - at) : bytes.size() - at;
    std::size_t used = 0;
    out.step = r.feed(std::string_view(bytes).substr(at, n), used);
    at += used;
    if (out.step == Step::more && used < n) break;
  }
  if (out.step == Step::more && closed) out.step = r.end_of_stream();
  out.status = r.status();
  out.body = r.body();
  out.keep_alive = r.keep_alive();
  out.error = r.error();
  out.left = bytes.size() - at;
  return out;
}

}  // namespace

TEST(HttpReplyReader, ReadsEveryWayABodyEndsWhateverTheSplit) {
  struct Case {
    std::string bytes;
    bool closed;
    Step step;
    long status;
    std::string body;
    bool keep_alive;
    std::string error;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, Step::done, 200, "hello", true, ""},
      {"HTTP/1.1 404 Not Found\r\ncontent-length:  2 \r\nConnection: keep-alive\r\n\r\n{}", false, Step::done, 404, "{}", true, ""},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}", false, Step::done, 200, "{}", false, ""},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}", false, Step::done, 200, "{}", false, ""},
      {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\n{}", false, Step::done, 200, "{}", true, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n", false,
       Step::done, 200, "abc0123456789", true, ""},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", false, Step::done, 200, "x", true, ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", false, Step::done, 204, "", true, ""},
      // Without a length the body runs to the end of the connection.
      {"HTTP/1.1 200 OK\r\n\r\n{\"a\":1}", true, Step::done, 200, "{\"a\":1}", false, ""},
      // Closed, refused or overflowing.
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhal", true, Step::failed, 200, "hal", false,
       "la conexión se cerró a mitad de la respuesta"},
      {"HTTP/1.1 200 OK\r\nContent-Le", true, Step::failed, 0, "", false, "la conexión se cerró a mitad de la respuesta"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n", false, Step::failed, 200, "", false, "respuesta demasiado grande"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n60\r\n" + std::string(96, 'x') + "\r\n10\r\n", false,
       Step::failed, 200, std::string(96, 'x'), false, "respuesta demasiado grande"},
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(101, 'x'), true, Step::failed, 200, std::string(100, 'x').substr(0, 0), false,
       "respuesta demasiado grande"},
      {"SSH-2.0-OpenSSH\r\n\r\n", false, Step::failed, 0, "", false, "respuesta HTTP inválida"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", false, Step::failed, 0, "", false,
       "respuesta HTTP inválida"},
      {"HTTP/1.1 200 OK\r\n" + std::string(70 * 1024, 'h'), false, Step::failed, 0, "", false, "respuesta HTTP inválida"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {0, 1, 7}) {
      Read r = read_reply(c.bytes, piece, c.closed);
      SCOPED_TRACE(c.bytes.substr(0, 80) + " in pieces of " + std::to_string(piece));
      EXPECT_EQ(r.step, c.step);
      EXPECT_EQ(r.error, c.error);
      if (c.step == Step::done) {
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.keep_alive, c.keep_alive);
      }
    }
  }
  // A reply ends where its length says: what follows is not its body.
  Read r = read_reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}HTTP/1.1", 0);
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(r.left, 8u);
}

TEST(HttpReplyReader, TargetsArePlainHttpOnly) {
  auto t = http_get_target("http://u%40s:p%3Aw@Dev.Local:8080/wled?x=1/json/state#frag");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->host, "dev.local");
  EXPECT_EQ(t->port, 8080);
  // "u@s:p:w" in Base64.
  EXPECT_EQ(t->request,
            "GET /wled?x=1/json/state HTTP/1.1\r\nHost: Dev.Local:8080\r\nAuthorization: Basic dUBzOnA6dw==\r\n"
            "Accept: */*\r\n\r\n");
  t = http_get_target("http://10.0.0.7/json/state");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->port, 80);
  EXPECT_EQ(t->request, "GET /json/state HTTP/1.1\r\nHost: 10.0.0.7\r\nAccept: */*\r\n\r\n");
  for (const char* other : {"https://10.0.0.7/json/state", "http://[::1]:80/json/state", "http://h:0/x",
                            "http://h:99999/x", "http://h/a b", "http:///x", "http://h/a/../json/state", "ftp://h/x"})
    EXPECT_FALSE(http_get_target(other)) << other;
}

namespace {

// A loopback server whose every connection runs `serve` on a thread of its own, with the bytes
// of each request head as they come.
class ScriptedServer {
 public:
  using Serve = std::function<void(asio::ip::tcp::socket&, int connection)>;
  explicit ScriptedServer(Serve serve) : serve_(std::move(serve)), acceptor_(io_) {
    asio::ip::tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] {
      for (int n = 0;; ++n) {
        asio::ip::tcp::socket s(io_);
        std::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || done_) return;
        sessions_.emplace_back([this, n, s = std::move(s)]() mutable {
          std::error_code ignored;
          try {
            serve_(s, n);
          } catch (...) {
          }
          s.close(ignored);
        });
      }
    });
  }
  ~ScriptedServer() {
    done_ = true;
    std::error_code ignored;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    accepting_.join();
    for (auto& t : sessions_) t.join();
  }
  std::string url(const std::string& path = "/json/state") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::atomic<bool> release{false};

 private:
  Serve serve_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread accepting_;
  std::vector<std::thread> sessions_;
};

// Reads one request head; false when the client went away.
bool read_request(asio::ip::tcp::socket& s) {
  std::string in;
  char c;
  std::error_code ec;
  while (in.find("\r\n\r\n") == std::string::npos) {
    if (asio::read(s, asio::buffer(&c, 1), ec) != 1) return false;
    in += c;
  }
  return true;
}

void write_text(asio::ip::tcp::socket& s, const std::string& text) {
  std::error_code ignored;
  asio::write(s, asio::buffer(text), ignored);
}

std::string reply_of(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

struct Outcome {
  long status = 0;
  std::string body;
  std::string error;
};

// One GET on the loop, waited for here.
Outcome get_once(EventLoop& loop, KeptGet& get) {
  std::promise<Outcome> result;
  loop.post([&] {
    get.get([&](const HttpReplyReader* reply, const std::string& error) {
      Outcome o;
      if (reply) {
        o.status = reply->status();
        o.body = reply->body();
      }
      o.error = error;
      result.set_value(o);
    });
  });
  return result.get_future().get();
}

std::unique_ptr<KeptGet> kept_get(EventLoop& loop, const std::string& url, double timeout = 3.0, std::size_t max = 1024) {
  auto target = http_get_target(url);
  EXPECT_TRUE(target) << url;
  std::unique_ptr<KeptGet> get;
  std::promise<void> made;
  loop.post([&] {
    get = std::make_unique<KeptGet>(loop, *target, timeout, max);
    made.set_value();
  });
  made.get_future().get();
  return get;
}

void drop_on_loop(EventLoop& loop, std::unique_ptr<KeptGet>& get) {
  std::promise<void> gone;
  loop.post([&] {
    get.reset();
    gone.set_value();
  });
  gone.get_future().get();
}

}  // namespace

TEST(KeptGet, OneConnectionServesEveryCallAndAClosedOneIsMadeAgain) {
  // Connection 0 answers three requests and keeps the connection; connection 1 answers one with
  // "Connection: close"; connection 2 answers, then closes without saying so; later ones answer.
  ScriptedServer server([](asio::ip::tcp::socket& s, int n) {
    if (n == 0) {
      for (int k = 0; k < 3 && read_request(s); ++k) write_text(s, reply_of("{\"k\":" + std::to_string(k) + "}"));
      // then a reply split in two writes
      if (read_request(s)) {
        write_text(s, "HTTP/1.1 200 OK\r\nContent-Le");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        write_text(s, "ngth: 2\r\nConnection: close\r\n\r\n{}");
      }
      return;
    }
    if (n == 1) {
      if (read_request(s)) write_text(s, reply_of("[1]"));
      return;  // closes after the reply, unannounced: the next call retries on a fresh one
    }
    while (read_request(s)) write_text(s, reply_of("[2]"));
  });
  EventLoop loop;
  auto get = kept_get(loop, server.url());
  for (int k = 0; k < 3; ++k) {
    Outcome o = get_once(loop, *get);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.body, "{\"k\":" + std::to_string(k) + "}");
  }
  EXPECT_EQ(get->connections(), 1);
  EXPECT_EQ(get_once(loop, *get).body, "{}");   // closed as it said
  EXPECT_EQ(get_once(loop, *get).body, "[1]");  // connection 1
  EXPECT_EQ(get_once(loop, *get).body, "[2]");  // connection 1 had gone: retried on connection 2
  EXPECT_EQ(get->connections(), 3);
  drop_on_loop(loop, get);
}

TEST(KeptGet, FailuresEndTheCallWithTheirReason) {
  ScriptedServer server([](asio::ip::tcp::socket& s, int n) {
    if (!read_request(s)) return;
    if (n == 0) write_text(s, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"seg\":[");  // then closes
    if (n == 1) write_text(s, reply_of(std::string(2000, ' ')));
  });
  EventLoop loop;
  auto get = kept_get(loop, server.url());
  EXPECT_EQ(get_once(loop, *get).error, "la conexión se cerró a mitad de la respuesta");
  EXPECT_EQ(get_once(loop, *get).error, "respuesta demasiado grande");
  drop_on_loop(loop, get);
  auto refused = kept_get(loop, "http://127.0.0.1:1/json/state");
  EXPECT_EQ(get_once(loop, *refused).error.rfind("no se pudo conectar con 127.0.0.1 puerto 1: ", 0), 0u);
  drop_on_loop(loop, refused);
}

TEST(KeptGet, ADeviceThatNeverAnswersTimesOutWithoutHoldingUpAnother) {
  ScriptedServer silent([](asio::ip::tcp::socket& s, int) {
    read_request(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  });
  ScriptedServer good([](asio::ip::tcp::socket& s, int) {
    while (read_request(s)) write_text(s, reply_of("{}"));
  });
  EventLoop loop;
  auto stalled = kept_get(loop, silent.url());
  auto fine = kept_get(loop, good.url());
  std::promise<Outcome> timed_out;
  auto t0 = std::chrono::steady_clock::now();
  loop.post([&] {
    stalled->get([&](const HttpReplyReader*, const std::string& error) { timed_out.set_value({0, "", error}); });
  });
  // Meanwhile the other device is read again and again on the same loop.
  int answered = 0;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2))
    if (get_once(loop, *fine).error.empty()) ++answered;
  EXPECT_GE(answered, 20);
  Outcome o = timed_out.get_future().get();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(o.error, "sin respuesta en 3000 ms");
  EXPECT_GE(took, 2.9);
  EXPECT_LT(took, 10.0);
  drop_on_loop(loop, stalled);
  drop_on_loop(loop, fine);
}

TEST(DatagramBatch, EveryDatagramArrivesWholeAndInOrderWhateverIsJoined) {
  // Runs of one size go out as one buffer where the system cuts it up; the receiver must still
  // see each datagram as it was added.
  test::UdpReceiver receiver;
  std::uint32_t loopback = *parse_ipv4_literal("127.0.0.1");
  DatagramBatch batch;
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::size_t size : {100, 100, 100, 7, 7, 1472, 1472, 1473, 1473, 100}) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<std::uint8_t>(sent.size() * 31 + k);
    auto room = batch.add(loopback, static_cast<std::uint16_t>(receiver.port()), size);
    std::copy(bytes.begin(), bytes.end(), room.begin());
    sent.push_back(std::move(bytes));
  }
  std::vector<std::string> failures;
  batch.send([&](std::size_t i, const std::string& why) { failures.push_back(std::to_string(i) + ": " + why); });
  EXPECT_TRUE(failures.empty()) << failures[0];
  EXPECT_EQ(batch.size(), 0u);
  for (const auto& expected : sent) {
    auto got = receiver.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected);
  }
  // A datagram to port 0 cannot go: only it fails.
  batch.add(loopback, 0, 10);
  batch.add(loopback, static_cast<std::uint16_t>(receiver.port()), 10);
  batch.send([&](std::size_t i, const std::string&) { failures.push_back(std::to_string(i)); });
  EXPECT_EQ(failures, std::vector<std::string>{"0"});
  EXPECT_TRUE(receiver.receive());
}
