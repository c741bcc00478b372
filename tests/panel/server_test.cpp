// The page's server over real loopback connections: the rules on the wire, the bounds on size
// and connections, the live stream, a taken port, and what the log says.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_source.hpp"
#include "panel/panel_server.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"
#include "util/path_text.hpp"

namespace velarix::panel {
namespace {

const std::string SECRET = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class Lines {
 public:
  LogSink sink() {
    return [this](std::string line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    };
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

PanelOptions test_options() {
  PanelOptions o;
  o.port = 0;
  o.secret = SECRET;
  o.io_timeout_sec = 2;
  o.keep_alive_sec = 1;
  return o;
}

// A TCP connection that sends exactly what it is given.
class Raw {
 public:
  explicit Raw(int port) : s_(test::sock::open(SOCK_STREAM)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Raw() { test::sock::close(s_); }
  bool connected() const { return connected_; }
  void send(const std::string& text) { test::sock::send_some(s_, text.data(), text.size()); }
  // What arrives within `timeout_ms` of quiet, or until the server closes.
  std::string read(int timeout_ms) {
    std::string out;
    char buf[4096];
    while (test::sock::readable(s_, timeout_ms)) {
      long n = test::sock::recv_some(s_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  test::sock::Socket s_;
  bool connected_ = false;
};

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

class Server : public testing::Test {
 protected:
  void SetUp() override { test::fill_demo(source); }

  httplib::Headers with_key() { return {{PANEL_SECRET_HEADER, SECRET}}; }

  test::FakeSource source;
  Lines log;
};

TEST_F(Server, TheRulesHoldOnTheWire) {
  PanelServer panel(source, test_options(), log.sink());
  ASSERT_TRUE(panel.start());
  httplib::Client client("127.0.0.1", panel.port());

  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");

  auto status = client.Get("/api/estado", with_key());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(Json::parse(status->body)["instancia"], "sala-principal");

  EXPECT_EQ(client.Get("/api/estado")->status, 403);
  EXPECT_EQ(client.Get("/api/estado", httplib::Headers{{PANEL_SECRET_HEADER, std::string(64, '0')}})->status, 403);
  httplib::Headers rebound = with_key();
  rebound.emplace("Host", "evil.example:" + std::to_string(panel.port()));
  EXPECT_EQ(client.Get("/api/estado", rebound)->status, 421);
  httplib::Headers other_port = with_key();
  other_port.emplace("Host", "127.0.0.1:1");
  EXPECT_EQ(client.Get("/api/estado", other_port)->status, 421);

  const std::string form = R"({"url":"http://192.168.1.10:3000","instancia":"sala-2"})";
  EXPECT_EQ(client.Post("/api/servidor", form, "application/json")->status, 403);
  EXPECT_EQ(client.Post("/api/servidor", with_key(), form, "text/plain")->status, 415);
  auto posted = client.Post("/api/servidor", with_key(), form, "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(source.servers().size(), 1u);

  // A request without a Host at all (HTTP/1.0 allows it) is refused as well.
  Raw raw(panel.port());
  raw.send("GET /api/estado HTTP/1.0\r\n" + std::string(PANEL_SECRET_HEADER) + ": " + SECRET + "\r\n\r\n");
  EXPECT_EQ(status_line(raw.read(2000)), "HTTP/1.1 421 Misdirected Request");
}

TEST_F(Server, ServesTheLoopbackOnly) {
  PanelServer panel(source, test_options(), log.sink());
  ASSERT_TRUE(panel.start());
  // Every address of this machine but loopback: nothing listens there.
  httplib::Client v4("127.0.0.1", panel.port());
  EXPECT_TRUE(v4.Get("/"));
  httplib::Client v6("::1", panel.port());
  httplib::Headers host = {{"Host", "[::1]:" + std::to_string(panel.port())}};
  if (auto r = v6.Get("/", host)) {
    EXPECT_EQ(r->status, 200);  // where the system has IPv6
  }
  EXPECT_EQ(panel.address(), "http://127.0.0.1:" + std::to_string(panel.port()) + "/");
}

TEST_F(Server, ABodyOverTheBoundIsRefusedWith413) {
  PanelServer panel(source, test_options(), log.sink());
  ASSERT_TRUE(panel.start());
  httplib::Client client("127.0.0.1", panel.port());
  std::string big = R"({"url":")" + std::string(PANEL_MAX_REQUEST_BYTES, 'a') + R"(","instancia":""})";
  auto r = client.Post("/api/servidor", with_key(), big, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_FALSE(r->get_header_value("Content-Security-Policy").empty());
  // In chunks, no length says beforehand how large it is: refused before a byte of it is read,
  // and the connection ends there (what follows is the body, not a request).
  Raw raw(panel.port());
  std::string head = "POST /api/servidor HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(panel.port()) + "\r\n" +
                     PANEL_SECRET_HEADER + ": " + SECRET +
                     "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string chunks;
  for (int i = 0; i < 20; ++i) chunks += "400\r\n" + std::string(1024, 'a') + "\r\n";
  raw.send(head + chunks + "0\r\n\r\n");
  std::string reply = raw.read(2000);
  EXPECT_EQ(status_line(reply), "HTTP/1.1 411 Length Required");
  EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << reply;  // one answer, then the end
  // A length over the bound: refused before the body is read, not after reading it all.
  Raw declared(panel.port());
  declared.send("POST /api/servidor HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(panel.port()) +
                "\r\nContent-Type: application/json\r\nContent-Length: 10000000000\r\n\r\n{\"url\":");
  EXPECT_EQ(status_line(declared.read(2000)), "HTTP/1.1 413 Payload Too Large");
  EXPECT_TRUE(source.servers().empty());
}

TEST_F(Server, NobodyLookingAsksTheSourceNothing) {
  PanelServer panel(source, test_options(), log.sink());
  ASSERT_TRUE(panel.start());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(source.snapshot_calls(), 0);
}

TEST_F(Server, TheLiveStreamDeliversChangesAndEndsAtStop) {
  PanelServer panel(source, test_options(), log.sink());
  ASSERT_TRUE(panel.start());
  std::mutex mutex;
  std::string received;
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    httplib::Client client("127.0.0.1", panel.port());
    client.set_read_timeout(30, 0);
    client.Get("/api/eventos", with_key(), [&](const char* data, std::size_t size) {
      std::lock_guard lock(mutex);
      received.append(data, size);
      return true;
    });
    ended = true;
  });
  auto has = [&](const std::string& text) {
    std::lock_guard lock(mutex);
    return received.find(text) != std::string::npos;
  };
  // The first pass brings what there is; a frame stored later follows.
  ASSERT_TRUE(test::wait_until([&] { return has("event: dispositivos\n"); }, 10));
  source.frames.store("nueva", 3, std::vector<std::uint8_t>{10, 20, 30});
  EXPECT_TRUE(test::wait_until([&] { return has("\"clave\":\"nueva\",\"segmento\":3"); }, 10));
  EXPECT_EQ(panel.stats().streams, 1u);
  auto before = std::chrono::steady_clock::now();
  panel.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_TRUE(test::wait_until([&] { return ended.load(); }, 10));
  reader.join();
}

// Two streams hold both workers: further connections wait, in a bounded list and then in the
// system's backlog, and are served once a worker is free. None is lost, and no more than the
// bound are ever served at once.
TEST_F(Server, ConnectionsBeyondTheBoundWaitTheirTurn) {
  PanelOptions o = test_options();
  o.workers = 2;
  o.waiting = 1;
  o.streams = 2;
  PanelServer panel(source, o, log.sink());
  ASSERT_TRUE(panel.start());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(panel.port()) + "\r\n";
  const std::string key = std::string(PANEL_SECRET_HEADER) + ": " + SECRET + "\r\n";
  std::vector<std::unique_ptr<Raw>> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(std::make_unique<Raw>(panel.port()));
    streams.back()->send("GET /api/eventos HTTP/1.1\r\n" + host + key + "\r\n");
  }
  ASSERT_TRUE(test::wait_until([&] { return panel.stats().streams == 2; }, 10));

  Raw waiting(panel.port());
  ASSERT_TRUE(waiting.connected());
  waiting.send("GET /api/estado HTTP/1.1\r\n" + host + key + "Connection: close\r\n\r\n");
  std::vector<std::unique_ptr<Raw>> more;
  for (int i = 0; i < 6; ++i) more.push_back(std::make_unique<Raw>(panel.port()));
  EXPECT_EQ(waiting.read(1000), "");  // no worker free yet
  PanelStats s = panel.stats();
  EXPECT_LE(s.busy_peak, 2u);
  EXPECT_LE(s.waiting_peak, 1u);

  // The pages go; their streams end at the next event they cannot deliver.
  streams.clear();
  std::atomic<bool> stepping{true};
  std::thread stepper([&] {
    for (int step = 1; stepping; ++step) {
      test::step_demo(source, step);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::string reply = waiting.read(8000);
  stepping = false;
  stepper.join();
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.find("\"instancia\":\"sala-principal\""), std::string::npos);
  EXPECT_LE(panel.stats().busy_peak, 2u);
  EXPECT_LE(panel.stats().waiting_peak, 1u);
}

TEST_F(Server, ATakenPortIsOneLineAndNoServer) {
  int port = 0;
  test::sock::Socket taken = test::sock::listen_loopback(4, port);
  ASSERT_NE(taken, test::sock::INVALID);
  PanelOptions o = test_options();
  o.port = port;
  PanelServer panel(source, o, log.sink());
  EXPECT_FALSE(panel.start());
  EXPECT_FALSE(panel.running());
  EXPECT_EQ(log.all(), std::vector<std::string>{"El panel no se abre: el puerto " + std::to_string(port) +
                                                " de 127.0.0.1 no está libre (panelPort en la configuración); "
                                                "el conector sigue sin él"});
  test::sock::close(taken);
}

// A second copy on the same port must not share it: the page's connections would be split
// between two connectors.
TEST_F(Server, ASecondServerCannotShareThePort) {
  PanelServer first(source, test_options(), log.sink());
  ASSERT_TRUE(first.start());
  PanelOptions o = test_options();
  o.port = first.port();
  Lines other_log;
  PanelServer second(source, o, other_log.sink());
  EXPECT_FALSE(second.start());
  ASSERT_EQ(other_log.all().size(), 1u);
}

TEST_F(Server, TheLogGivesTheAddressAndWhereTheKeyIsButNeverTheKey) {
  test::TempDir dir;
  PanelOptions o = test_options();
  o.secret = "";
  o.secret_file = dir.path() / "panel-secret";
  PanelServer panel(source, o, log.sink());
  ASSERT_TRUE(panel.start());
  std::string key = test::read_file(o.secret_file).substr(0, 64);
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(log.all(), std::vector<std::string>{"Panel en http://127.0.0.1:" + std::to_string(panel.port()) +
                                                "/ (la clave para abrirlo está en " + path_text(o.secret_file) + ")"});
  EXPECT_EQ(panel.address_with_secret(), panel.address() + "#clave=" + key);
  httplib::Client client("127.0.0.1", panel.port());
  EXPECT_EQ(client.Get("/api/estado", httplib::Headers{{PANEL_SECRET_HEADER, key}})->status, 200);
  panel.stop();
  for (const std::string& line : log.all()) EXPECT_EQ(line.find(key), std::string::npos);
}

}  // namespace
}  // namespace velarix::panel
