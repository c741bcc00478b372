// Effect application and the render loop against loopback WLED devices that receive real DDP
// datagrams on port 4048, through a device interface that uses the real drivers and lets the
// test say which devices a game holds.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "devices/driver_io.hpp"
#include "effects/effect_commands.hpp"
#include "effects/render_loop.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"
#include "util/repeat_fold.hpp"

#include <asio.hpp>

using namespace velarix;
using namespace velarix::effects;
using namespace velarix::test;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The real drivers, with the devices a game holds named by the test.
class LoopbackPort final : public devices::DriverIo, public games::Arbiter {
 public:
  explicit LoopbackPort(const WallClock& clock = system_clock())
      : DriverIo([this](std::string line) { record(std::move(line)); }, clock, &stop), clock_(clock) {}
  void join(std::string, Holds) override {}
  void leave(std::string_view) override {}
  bool is_device_in_use_by_other(const std::string& url, std::string_view) const override {
    std::lock_guard lock(mutex_);
    return held.count(url) > 0;
  }
  LogSink log_sink() {
    return [this](std::string line) { record(std::move(line)); };
  }
  // What the effect actions use: these drivers, this arbiter, this log and the test's clock.
  effects::EffectDeps deps() { return {*this, *this, log_sink(), clock_}; }
  const WallClock& clock() const { return clock_; }
  void hold(const std::string& url) {
    std::lock_guard lock(mutex_);
    held.insert(url);
  }
  std::vector<std::string> take_logs() {
    std::lock_guard lock(mutex_);
    return std::exchange(logs, {});
  }

  StopEvent stop;

 private:
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    logs.push_back(std::move(line));
  }
  const WallClock& clock_;
  mutable std::mutex mutex_;
  std::set<std::string> held;
  std::vector<std::string> logs;
};

Bytes solid(int leds, int r, int g, int b) {
  Bytes out;
  for (int i = 0; i < leds; ++i) out.insert(out.end(), {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b)});
  return out;
}

Json apply(const FakeWled& device, int segment, Json effect, Json color = nullptr) {
  Json c = {{"url", device.url()}, {"segmentId", segment}, {"effectId", std::move(effect)}};
  if (!color.is_null()) c["color"] = std::move(color);
  return c;
}

}  // namespace

TEST(EffectApplication, AHeldDeviceGetsFramesAFreeOneGetsThePost) {
  FakeWled held(Json::parse(R"({"seg":[{"id":0,"start":0,"stop":4},{"id":1,"start":4,"stop":10}]})"));
  FakeWled free_device;
  LoopbackPort port;
  EffectRegistry registry;
  port.hold(held.url());

  _wled_apply_effect(port.deps(), registry, nullptr, apply(held, 1, 0, "#FF0000"));
  _wled_apply_effect(port.deps(), registry, nullptr, apply(free_device, 2, 9, "#00ff00"));
  EXPECT_EQ(port.take_logs(), (std::vector<std::string>{"Aplicando efecto 0 por DDP (dispositivo en uso)", "Aplicando efecto 9 por HTTP"}));
  EXPECT_TRUE(held.posts().empty());
  ASSERT_EQ(free_device.posts().size(), 1u);
  EXPECT_EQ(free_device.posts()[0], Json::parse(R"({"on":true,"seg":[{"id":2,"fx":9,"on":true,"col":[[0,255,0]]}]})"));

  EffectsLoop loop(port, port.log_sink(), port.clock(), registry, port.stop);
  auto frame = held.ddp().receive_ddp();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first_led, 4u);  // at the segment's first LED
  EXPECT_EQ(frame->data, solid(6, 128, 0, 0));  // Solid at brightness 128
  EXPECT_FALSE(free_device.ddp().receive(0.3));
  port.stop.set();
  loop.join();
}

TEST(EffectApplication, EntriesOutsideTheCatalogueDrawSolidAndDefaultsApply) {
  FakeWled device;
  LoopbackPort port;
  EffectRegistry registry;
  port.hold(device.url());
  struct Case {
    Json effect;
    Json color;
    Bytes frame;
  } cases[] = {
      {200, "#0000ff", solid(10, 0, 0, 128)},     // outside 0-124: Solid in its colour
      {0, nullptr, solid(10, 17, 98, 47)},        // no colour: (34, 197, 94) at 128
      {0, "#12345", solid(10, 17, 98, 47)},       // unreadable colour: the same
      {"3", "#ffffff", solid(10, 128, 128, 128)}, // a numeric text is an integer; id 3 is Wipe, lit at t = 1.0 only
  };
  for (const auto& c : cases) {
    _wled_apply_effect(port.deps(), registry, nullptr, apply(device, 0, c.effect, c.color));
    auto entries = registry.entries_of(device.url());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].second.brightness, 128);
    if (c.effect == Json("3")) {
      EXPECT_EQ(entries[0].second.effect, 3);
      continue;
    }
    Random rng;
    const devices::DeviceAddress address = devices::device_address(device.url());
    const std::int64_t segment = 0;
    devices::SegmentLookup found = port.wled_segment_bounds(address, {&segment, 1}).at(0);
    _render_effect_ddp(port, address, found, entries[0].second, entries[0].second.start_time, rng);
    auto frame = device.ddp().receive_ddp();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->data, c.frame) << c.effect << " " << c.color;
  }
  EXPECT_EQ(error_of([&] { _wled_apply_effect(port.deps(), registry, nullptr, apply(device, 0, "x")); }), "entero inválido: 'x'");
  EXPECT_EQ(error_of([&] { _wled_apply_effect(port.deps(), registry, nullptr, Json{{"effectId", 1}}); }), "url vacia");
}

TEST(EffectApplication, ApplyingAgainReplacesTheEntryInPlaceAndRestartsItsTime) {
  ManualClock clock(1000.0);
  FakeWled a, b;
  LoopbackPort port(clock);
  EffectRegistry registry;
  port.hold(a.url());
  port.hold(b.url());
  _wled_apply_effect(port.deps(), registry, nullptr, apply(a, 0, 1));
  _wled_apply_effect(port.deps(), registry, nullptr, apply(a, 1, 2));
  _wled_apply_effect(port.deps(), registry, nullptr, apply(b, 0, 3));
  clock.advance(5);
  _wled_apply_effect(port.deps(), registry, nullptr, apply(a, 0, 4));
  auto snap = registry.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].device_url, a.url());
  ASSERT_EQ(snap[0].segments.size(), 2u);
  EXPECT_EQ(snap[0].segments[0].first, 0);
  EXPECT_EQ(snap[0].segments[0].second.effect, 4);
  EXPECT_EQ(snap[0].segments[0].second.start_time, 1005.0);
  EXPECT_EQ(snap[0].segments[1].second.start_time, 1000.0);
}

TEST(EffectApplication, RestoreStopsTheFramesAndGivesTheSegmentBack) {
  FakeWled device;
  LoopbackPort port;
  EffectRegistry registry;
  port.hold(device.url());
  _wled_apply_effect(port.deps(), registry, nullptr, apply(device, 0, 0));
  EffectsLoop loop(port, port.log_sink(), port.clock(), registry, port.stop);
  ASSERT_TRUE(device.ddp().receive_ddp());
  port.take_logs();

  Json cmd = {{"url", device.url() + "/"}};
  // Without a segment nothing happens; an id written as text removes nothing but still posts.
  _wled_restore_segment(port.deps(), registry, nullptr, cmd, nullptr);
  EXPECT_TRUE(device.posts().empty());
  _wled_restore_segment(port.deps(), registry, nullptr, cmd, Json{{"id", "0"}});
  EXPECT_EQ(device.posts().back(), Json::parse(R"({"seg":[{"id":"0"}],"on":true})"));
  EXPECT_EQ(registry.entries_of(device.url()).size(), 1u);

  _wled_restore_segment(port.deps(), registry, nullptr, cmd, Json{{"id", 0}, {"on", false}, {"bri", 5}});
  EXPECT_EQ(device.posts().back(), Json::parse(R"({"seg":[{"id":0,"on":false,"bri":5}],"on":false})"));
  auto logs = port.take_logs();
  std::erase_if(logs, [](const std::string& l) { return l.rfind("DDP udp ", 0) == 0; });  // rate-limited send lines
  EXPECT_EQ(logs, std::vector<std::string>{"Efecto DDP detenido en segmento 0"});
  EXPECT_TRUE(registry.entries_of(device.url()).empty());
  EXPECT_EQ(registry.snapshot().size(), 1u);  // the device stays listed
  while (device.ddp().receive(0.2)) {
  }
  EXPECT_FALSE(device.ddp().receive(0.3));  // no more frames
  EXPECT_TRUE(wait_until([&] { return loop.workers() == 0; }, 2));
  EXPECT_EQ(error_of([&] { _wled_restore_segment(port.deps(), registry, nullptr, cmd, Json::array({1})); }), "segmento inválido");
  port.stop.set();
  loop.join();
}

TEST(EffectsLoop, ADeletedSegmentSendsNothingAndLogsNothing) {
  FakeWled device;
  LoopbackPort port;
  EffectRegistry registry;
  port.hold(device.url());
  _wled_apply_effect(port.deps(), registry, nullptr, apply(device, 7, 0));
  EffectsLoop loop(port, port.log_sink(), port.clock(), registry, port.stop);
  EXPECT_FALSE(device.ddp().receive(0.5));
  EXPECT_GE(device.http().requests().size(), 3u);  // it keeps looking, pass after pass
  EXPECT_EQ(port.take_logs(), std::vector<std::string>{"Aplicando efecto 0 por DDP (dispositivo en uso)"});
  port.stop.set();
  loop.join();
}

TEST(EffectsLoop, FailuresAreLoggedPerSegmentAndTheLoopGoesOn) {
  FakeWled device(Json::parse(R"({"seg":[{"id":0,"start":0,"stop":2},{"id":1,"start":2,"stop":12}]})"));
  LoopbackPort port;
  EffectRegistry registry;
  port.hold(device.url());
  _wled_apply_effect(port.deps(), registry, nullptr, apply(device, 0, 10));  // Scan on 2 LEDs fails
  _wled_apply_effect(port.deps(), registry, nullptr, apply(device, 1, 0));
  EffectsLoop loop(port, port.log_sink(), port.clock(), registry, port.stop);
  for (int i = 0; i < 3; ++i) {
    auto f = device.ddp().receive_ddp();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first_led, 2u);
  }
  port.stop.set();
  loop.join();
  // Three passes at least, one line: the repeats are folded (and said when the worker ends).
  auto logs = port.take_logs();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "Error renderizando efecto: módulo por cero"), 1);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().rfind("Error renderizando efecto: módulo por cero (repetido ", 0), 0u) << logs.back();
}

TEST(EffectsLoop, ASilentDeviceDoesNotHoldBackAnother) {
  FakeWled good;
  // Accepts connections and never answers.
  HttpDevice silent;
  std::atomic<bool> release{false};
  silent.server().Get("/json/state", [&](const httplib::Request&, httplib::Response& res) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.status = 500;
  });
  LoopbackPort port;
  EffectRegistry registry;
  port.hold(good.url());
  port.hold(silent.url());
  _wled_apply_effect(port.deps(), registry, nullptr, Json{{"url", silent.url()}, {"effectId", 0}});
  _wled_apply_effect(port.deps(), registry, nullptr, apply(good, 0, 0));
  EffectsLoop loop(port, port.log_sink(), port.clock(), registry, port.stop);
  ASSERT_TRUE(good.ddp().receive_ddp());
  auto t0 = std::chrono::steady_clock::now();
  int frames = 0;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1))
    if (good.ddp().receive(0.2)) ++frames;
  EXPECT_GE(frames, 10) << "the good device should keep close to 20 frames a second";
  release = true;
  port.stop.set();
  loop.join();
}

TEST(EffectsLoop, StopEndsTheLoopAtOnce) {
  FakeWled device;
  LoopbackPort port;
  EffectRegistry registry;
  port.hold(device.url());
  _wled_apply_effect(port.deps(), registry, nullptr, apply(device, 0, 0));
  EffectsLoop loop(port, port.log_sink(), port.clock(), registry, port.stop);
  ASSERT_TRUE(device.ddp().receive_ddp());
  auto t0 = std::chrono::steady_clock::now();
  port.stop.set();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST(EffectsLoop, ARepeatedRenderErrorIsFoldedUntilTheSegmentDrawsAgain) {
  // Segment 0 has 2 LEDs: Scan (10) fails there on every pass, Solid (0) draws.
  FakeWled device(Json::parse(R"({"seg":[{"id":0,"start":0,"stop":2},{"id":1,"start":2,"stop":12}]})"));
  LoopbackPort port;
  Random rng;
  RepeatFold fold;
  EffectEntry scan, solid_entry;
  scan.effect = 10;
  const std::string error = "Error renderizando efecto: módulo por cero";
  auto pass = [&](const SegmentEntries& entries, double t) {
    render_device_pass(port, port.log_sink(), devices::device_address(device.url()), entries, t, rng, &fold);
    std::vector<std::string> lines;
    for (auto& l : port.take_logs())
      if (l.rfind("DDP udp", 0) != 0) lines.push_back(l);
    return lines;
  };
  using Lines = std::vector<std::string>;
  // Twenty passes a second for five seconds: the first line, then one line with the count.
  EXPECT_EQ(pass({{0, scan}}, 100.0), Lines{error});
  for (int k = 1; k < 20; ++k) EXPECT_EQ(pass({{0, scan}}, 100.0 + 0.25 * k), Lines{}) << k;
  EXPECT_EQ(pass({{0, scan}}, 105.0), Lines{error + " (repetido 20 veces)"});
  EXPECT_EQ(pass({{0, scan}}, 105.25), Lines{});
  // It draws again: the count held back is said, and the next failure is new.
  EXPECT_EQ(pass({{0, solid_entry}}, 105.5), Lines{error + " (repetido 1 veces)"});
  EXPECT_TRUE(device.ddp().receive_ddp());
  EXPECT_EQ(pass({{0, scan}}, 105.75), Lines{error});
  // Each segment folds on its own; a segment gone from the entries ends its fold.
  EXPECT_EQ(pass({{0, scan}, {1, scan}}, 106.0), Lines{});  // segment 1 has 10 LEDs: Scan draws
  EXPECT_EQ(pass({{0, scan}}, 106.25), Lines{});
  EXPECT_EQ(pass({{1, scan}}, 106.5), Lines{error + " (repetido 2 veces)"});
  EXPECT_EQ(fold.keys(), 0u);
}

TEST(EffectApplication, LocalDevicesAndSegmentsAreBounded) {
  FakeWled device;
  LoopbackPort port;
  EffectRegistry registry;
  // URLs that differ only in their user part are different devices.
  auto url_of = [&](std::size_t i) {
    std::string u = device.url();
    return u.insert(u.find("://") + 3, "u" + std::to_string(i) + "@");
  };
  for (std::size_t i = 0; i <= MAX_EFFECT_DEVICES; ++i) port.hold(url_of(i));
  for (std::size_t i = 0; i < MAX_EFFECT_DEVICES; ++i)
    ASSERT_EQ(error_of([&] { _wled_apply_effect(port.deps(), registry, nullptr, Json{{"url", url_of(i)}}); }), "<no error>") << i;
  port.take_logs();
  Json one_more = {{"url", url_of(MAX_EFFECT_DEVICES)}};
  EXPECT_EQ(error_of([&] { _wled_apply_effect(port.deps(), registry, nullptr, one_more); }),
            "demasiados dispositivos con efectos locales");
  EXPECT_TRUE(port.take_logs().empty());  // no "Aplicando efecto" for a refused one
  EXPECT_EQ(registry.devices_with_entries().size(), MAX_EFFECT_DEVICES);
  // A device already listed may still change its entries.
  EXPECT_EQ(error_of([&] { _wled_apply_effect(port.deps(), registry, nullptr, Json{{"url", url_of(0)}, {"effectId", 9}}); }), "<no error>");
  // A restored device gives its place to a new one.
  _wled_restore_segment(port.deps(), registry, nullptr, Json{{"url", url_of(3)}}, Json{{"id", 0}});
  EXPECT_EQ(error_of([&] { _wled_apply_effect(port.deps(), registry, nullptr, one_more); }), "<no error>");
  EXPECT_EQ(error_of([&] { _wled_apply_effect(port.deps(), registry, nullptr, Json{{"url", url_of(3)}}); }),
            "demasiados dispositivos con efectos locales");

  for (std::size_t s = 1; s < MAX_EFFECT_SEGMENTS; ++s)
    _wled_apply_effect(port.deps(), registry, nullptr, Json{{"url", url_of(0)}, {"segmentId", s}});
  EXPECT_EQ(registry.entries_of(url_of(0)).size(), MAX_EFFECT_SEGMENTS);
  EXPECT_EQ(error_of([&] { _wled_apply_effect(port.deps(), registry, nullptr, Json{{"url", url_of(0)}, {"segmentId", 999}}); }),
            "demasiados segmentos con efectos locales");
}

namespace {

// One loopback WLED that serves any number of kept connections at once from one thread (the
// loopback servers of the other tests give each connection a thread of a small pool), noting
// who asked: the user name of each request's credentials.
class ManyConnectionsWled {
 public:
  explicit ManyConnectionsWled(const std::string& host) : acceptor_(io_) {
    asio::ip::tcp::endpoint at(asio::ip::make_address_v4(host), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen(1024);
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ManyConnectionsWled() {
    io_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::size_t callers() {
    std::lock_guard lock(mutex_);
    return callers_.size();
  }

 private:
  struct Connection {
    asio::ip::tcp::socket socket;
    std::array<char, 4096> chunk{};
    std::string in;
    std::string out;
  };
  void accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket s) {
      if (!ec) read(std::make_shared<Connection>(Connection{std::move(s), {}, {}, {}}));
      accept();
    });
  }
  void read(std::shared_ptr<Connection> c) {
    c->socket.async_read_some(asio::buffer(c->chunk), [this, c](std::error_code ec, std::size_t n) {
      if (ec) return;
      c->in.append(c->chunk.data(), n);
      auto end = c->in.find("\r\n\r\n");
      if (end == std::string::npos) return read(c);
      auto auth = c->in.find("Authorization: ");
      if (auth != std::string::npos && auth < end) {
        std::lock_guard lock(mutex_);
        callers_.insert(c->in.substr(auth, c->in.find("\r\n", auth) - auth));
      }
      c->in.erase(0, end + 4);
      const std::string body = R"({"on":true,"seg":[{"id":0,"start":0,"stop":10}]})";
      c->out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
      asio::async_write(c->socket, asio::buffer(c->out), [this, c](std::error_code ec, std::size_t) {
        if (!ec) read(c);
      });
    });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::set<std::string> callers_;
};

std::size_t open_descriptors() { return test::open_handle_count(); }

}  // namespace

TEST(EffectsLoop, EveryDeviceAtTheBoundRendersOnTwoDescriptorsEach) {
  // One loopback controller (its DDP receiver on port 4048 of an address of its own) reached
  // under as many user names as the registry takes devices: each is a device of its own, with
  // its own kept connection.
  FakeWled ddp_side;
  ManyConnectionsWled device(ddp_side.host());
  LoopbackPort port;
  EffectRegistry registry;
  for (std::size_t i = 0; i < MAX_EFFECT_DEVICES; ++i) {
    std::string url = "http://u" + std::to_string(i) + "@" + ddp_side.host() + ":" + std::to_string(device.port());
    port.hold(url);
    _wled_apply_effect(port.deps(), registry, nullptr, Json{{"url", url}});
  }
  const std::size_t before = open_descriptors();
  EffectsLoop loop(port, port.log_sink(), port.clock(), registry, port.stop);
  ASSERT_TRUE(wait_until([&] { return device.callers() >= MAX_EFFECT_DEVICES; }, 20)) << device.callers();
  ASSERT_TRUE(ddp_side.ddp().receive_ddp());
  EXPECT_EQ(loop.workers(), MAX_EFFECT_DEVICES);
  const std::size_t during = open_descriptors();
  port.stop.set();
  loop.join();
  // Per device: its kept connection, and the loopback server's end of it, which a real device
  // holds. The loop itself, its UDP socket and its resolver add a few, whatever the count.
  EXPECT_LE(during - before, MAX_EFFECT_DEVICES * 2 + 16) << "descriptors in use: " << during - before;
}

TEST(EffectsLoop, APauseEndsOnTheNextWholeMillisecondNeverSooner) {
  struct Case {
    double now, pause, wait;
  } cases[] = {
      {1000.0, 0.05, 0.05},           // already on a tick
      {1000.0002, 0.05, 0.0508},      // up to the next tick
      {1000.0009999, 0.05, 0.0500001},
      {7.25, 0.1, 0.1},
  };
  for (const auto& c : cases) {
    double wait = pause_to_tick(c.now, c.pause);
    EXPECT_NEAR(wait, c.wait, 1e-6) << c.now;
    EXPECT_GE(wait, c.pause);
    EXPECT_LE(wait, c.pause + 0.001);
  }
}
