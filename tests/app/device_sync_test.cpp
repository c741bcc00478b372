#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "app/connector_app.hpp"
#include "app/headless_host.hpp"
#include "server/device_sync.hpp"
#include "server/link_health.hpp"
#include "support/loopback.hpp"
#include "support/test_support.hpp"
#include "support/app.hpp"

using namespace velarix;
using namespace velarix::server;
using namespace velarix::test;

namespace {

// An app pointed at a coordinating server.
struct App : AppHarness {
  explicit App(const std::string& server_url, const std::string& devices = "[]", const ConnectorTimings& timings = {})
      : AppHarness(system_clock(), R"({"serverUrl":")" + server_url + R"(","devices":)" + devices + "}", timings) {}
};

// A server whose reply a test changes as it goes.
class HttpPeer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  HttpPeer() {
    device_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        handler = handler_;
      }
      if (handler) handler(req, res);
    });
  }
  void handle(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  std::string url() const { return device_.url(); }
  std::vector<SeenRequest> requests() const { return device_.requests(); }

 private:
  HttpDevice device_;
  std::mutex mutex_;
  Handler handler_;
};

void reply(HttpPeer& peer, int status, std::string body) {
  peer.handle([status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
}

}  // namespace

TEST(DeviceRefresh, AdoptsChangedListsAndIgnoresBadReplies) {
  const std::string deep_list = R"({"devices":[)" + std::string(100000, '[') + std::string(100000, ']') + "]}";
  HttpPeer server;
  App a(server.url(), R"([{"id":"from-settings"}])");
  using Logs = std::vector<std::string>;
  struct Step {
    int status;
    const char* body;
    Logs logs;
    const char* devices_after;
  } steps[] = {
      // The first success always counts, even for an empty list.
      {200, R"({"devices":[]})", {"Dispositivos actualizados: 0"}, "[]"},
      {200, R"({"devices":[]})", {}, "[]"},
      {200, R"({"devices":[{"id":1,"url":"a"},{"id":2,"url":"b"}]})", {"Dispositivos actualizados: 2"},
       R"([{"id":1,"url":"a"},{"id":2,"url":"b"}])"},
      // Keys in another order: the same list.
      {200, R"({"devices":[{"url":"a","id":1},{"url":"b","id":2}]})", {}, R"([{"id":1,"url":"a"},{"id":2,"url":"b"}])"},
      // Records in another order: a change, kept exactly as received.
      {200, R"({"devices":[{"url":"b","id":2},{"id":1,"url":"a"}]})", {"Dispositivos actualizados: 2"},
       R"([{"url":"b","id":2},{"id":1,"url":"a"}])"},
      // Ignored: not a list, a server error, not JSON, not an object.
      {200, R"({"devices":{"id":3}})", {}, R"([{"url":"b","id":2},{"id":1,"url":"a"}])"},
      {500, R"({"devices":[]})", {}, R"([{"url":"b","id":2},{"id":1,"url":"a"}])"},
      {200, "<html>", {}, R"([{"url":"b","id":2},{"id":1,"url":"a"}])"},
      {200, R"([{"id":9}])", {}, R"([{"url":"b","id":2},{"id":1,"url":"a"}])"},
      // No "devices" key: the list becomes empty.
      {200, R"({"other":1})", {"Dispositivos actualizados: 0"}, "[]"},
      // Nested far too deep: refused by the reader, the refresh thread lives on.
      {200, deep_list.c_str(), {}, "[]"},
  };
  EXPECT_EQ(*a.app->devices(), Json::parse(R"([{"id":"from-settings"}])"));
  for (const auto& s : steps) {
    reply(server, s.status, s.body);
    a.app->device_sync().refresh_once();
    EXPECT_EQ(a.take_logs(), s.logs) << s.body;
    EXPECT_EQ(a.app->devices()->dump(), Json::parse(s.devices_after).dump()) << s.body;
  }
  auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/perifericos/api/devices");
}

TEST(DeviceRefresh, EndpointsKeepTheQueryOfTheServerUrl) {
  HttpPeer server;
  reply(server, 200, R"({"devices":[]})");
  App a(server.url() + "/panel?site=3");
  a.app->device_sync().refresh_once();
  a.app->_start();
  // The list fetched twice and the health ping: three requests, in whatever order the threads
  // send them, so the test waits for both kinds.
  std::set<std::string> targets;
  auto seen = [&] {
    targets.clear();
    for (const auto& r : server.requests()) targets.insert(r.target);
    return server.requests().size() >= 3 && targets.count("/panel/api/system/status?site=3");
  };
  ASSERT_TRUE(wait_until(seen, 10));
  EXPECT_TRUE(targets.count("/panel/perifericos/api/devices?site=3"));
  EXPECT_TRUE(targets.count("/panel/api/system/status?site=3"));
  for (const auto& t : targets) EXPECT_EQ(t.find("?site=3/"), std::string::npos) << t;
}

TEST(DeviceRefresh, UnreachableServerChangesNothing) {
  App a("http://127.0.0.1:1", R"([{"id":1}])");
  a.app->device_sync().refresh_once();
  EXPECT_TRUE(a.take_logs().empty());
  EXPECT_EQ(a.app->devices()->size(), 1u);
}

TEST(DeviceRefresh, ReadersKeepTheListTheyTookWhileItIsReplaced) {
  HttpPeer server;
  App a(server.url(), R"([{"id":1}])");
  DeviceList before = a.app->devices();
  reply(server, 200, R"({"devices":[{"id":2},{"id":3}]})");
  a.app->device_sync().refresh_once();
  EXPECT_EQ(before->size(), 1u);
  EXPECT_EQ(a.app->devices()->size(), 2u);
}

TEST(LinkHealth, QualityThresholds) {
  struct Case {
    std::optional<double> rtt;
    bool ok;
    const char* word;
  } cases[] = {{0.0, true, "excelente"},  {149.9, true, "excelente"}, {150.0, true, "buena"},  {399.9, true, "buena"},
               {400.0, true, "baja"},     {999.0, true, "baja"},      {999.99, true, "baja"},  {1000.0, true, "perdida"},
               {std::nullopt, true, "perdida"}, {20.0, false, "perdida"}, {std::nullopt, false, "perdida"}};
  for (const auto& c : cases) EXPECT_EQ(compute_quality(c.rtt, c.ok), c.word) << (c.rtt ? *c.rtt : -1) << " " << c.ok;
}

// One ping as the window hears of it.
UiEvent ping_once(App& a, const std::string& url) {
  server::HealthReport r = a.app->health().ping_once(url);
  return UiEvent::quality_event(r.quality, r.rtt_ms, r.ok);
}

TEST(LinkHealth, PingMeasuresTheRoundTripWhateverTheStatus) {
  HttpPeer server;
  App a(server.url());
  const std::string url = server.url() + "/api/system/status";

  reply(server, 200, "not json either");
  UiEvent healthy = ping_once(a, url);
  EXPECT_EQ(healthy.kind, "quality");
  EXPECT_TRUE(healthy.ok);
  ASSERT_TRUE(healthy.rtt_ms.has_value());
  // Loopback is usually "excelente", but a loaded machine under a sanitizer can take longer than 150 ms;
  // the word must still be the one its own round trip earns.
  EXPECT_EQ(healthy.quality, compute_quality(healthy.rtt_ms, true));

  server.handle([](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res.status = 503;
  });
  UiEvent unhealthy = ping_once(a, url);
  EXPECT_FALSE(unhealthy.ok);
  EXPECT_EQ(unhealthy.quality, "perdida");
  ASSERT_TRUE(unhealthy.rtt_ms.has_value());
  EXPECT_GE(*unhealthy.rtt_ms, 20.0);
  EXPECT_LT(*unhealthy.rtt_ms, 2000.0);
  EXPECT_EQ(server.requests().back().target, "/api/system/status");
}

TEST(LinkHealth, NoReplyMeansNoRoundTrip) {
  HttpPeer server;
  Hold reply_held;  // after the server: frees its handler before the server waits for it
  server.handle([wait = reply_held.waiter()](const httplib::Request&, httplib::Response& res) {
    wait();
    res.status = 200;
  });
  ConnectorTimings timings;
  timings.health.timeout_sec = 0.5;
  App a(server.url(), "[]", timings);
  auto t0 = std::chrono::steady_clock::now();
  UiEvent timed_out = ping_once(a, server.url() + "/api/system/status");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_FALSE(timed_out.ok);
  EXPECT_FALSE(timed_out.rtt_ms.has_value());
  EXPECT_EQ(timed_out.quality, "perdida");
  // The ping waited out its whole time-out before giving up.
  EXPECT_GE(took, timings.health.timeout_sec - 0.1);
  // The request was on its way: on a loaded machine the peer's thread may reach its handler
  // only after the ping has given up.
  EXPECT_TRUE(wait_until([&] { return reply_held.arrived() == 1; }, 10.0));

  UiEvent refused = ping_once(a, "http://127.0.0.1:1/api/system/status");
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.rtt_ms.has_value());
}

TEST(ConnectorTimings, DefaultsAreTheConnectorsOwn) {
  const ConnectorTimings t;
  struct Case {
    const char* name;
    double value;
    double want;
  } cases[] = {
      {"ping time-out", t.health.timeout_sec, 3},
      {"ping interval", t.health.interval_sec, 5},
      {"device list time-out", t.device_sync.fetch_timeout_sec, 5},
      {"device list pause", t.device_sync.refresh_sec, 10},
      {"first connection retry", t.client.connect_retry_delay, 2},
      {"first reconnection", t.client.reconnection_delay, 1},
      {"reconnection cap", t.client.reconnection_delay_max, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, c.want) << c.name;
  EXPECT_TRUE(t.client.reconnection);
  EXPECT_EQ(t.client.reconnection_attempts, 0);
  EXPECT_EQ(t.client.transports, std::vector<std::string>{"polling"});
}

TEST(LinkHealth, ResolveDeviceUrl) {
  App a("", R"([
    {"id": "", "deviceId": "d1", "url": "10.0.0.1/"},
    {"id": "a", "deviceId": "d2", "url": "10.0.0.2"},
    {"id": 5, "url": "10.0.0.5"},
    {"id": "b", "url": ""},
    {"id": "b", "url": "never-reached"},
    {"deviceId": "d3", "url": "http://10.0.0.3"}
  ])");
  struct Case {
    Json id;
    const char* url;
  } cases[] = {{"d1", "10.0.0.1/"}, {"a", "10.0.0.2"}, {"d2", ""},  {5, "10.0.0.5"}, {"5", ""},
               {"b", ""},           {"d3", "http://10.0.0.3"},       {"", ""},         {nullptr, ""}, {0, ""}};
  for (const auto& c : cases) EXPECT_EQ(a.app->directory().resolve_url(c.id), c.url) << c.id.dump();
}

TEST(LinkHealth, CanonicalTextSortsKeysAndKeepsOrderOfRecords) {
  EXPECT_EQ(canonical_text(Json::parse(R"([{"b":1,"a":{"d":2,"c":3}}])")), R"([{"a":{"c":3,"d":2},"b":1}])");
  EXPECT_NE(canonical_text(Json::parse(R"([{"id":1},{"id":2}])")), canonical_text(Json::parse(R"([{"id":2},{"id":1}])")));
}
