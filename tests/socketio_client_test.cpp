// The Socket.IO client against the real npm Socket.IO v4 server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "server/socketio_backoff.hpp"
#include "server/socketio_client.hpp"
#include "support/peer_server.hpp"
#include "support/test_support.hpp"

using namespace velarix;
using velarix::test::PeerOptions;
using velarix::test::PeerServer;
using velarix::test::wait_until;

namespace {

// Handlers that count what they saw, so tests can wait on it.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> lifecycle;  // "connect", "disconnect", "error <data>"
  std::vector<Json> commands;
  std::atomic<int> connects{0}, disconnects{0}, errors{0};

  void attach(sio::Client& client) {
    client.on_connect([this] {
      std::lock_guard lock(mutex);
      lifecycle.push_back("connect");
      ++connects;
    });
    client.on_disconnect([this] {
      std::lock_guard lock(mutex);
      lifecycle.push_back("disconnect");
      ++disconnects;
    });
    client.on_connect_error([this](const Json& data) {
      std::lock_guard lock(mutex);
      lifecycle.push_back("error " + data.dump());
      ++errors;
    });
    client.on("connector-command", [this](const Json& payload) {
      std::lock_guard lock(mutex);
      commands.push_back(payload);
    });
  }
  std::vector<std::string> lifecycle_copy() {
    std::lock_guard lock(mutex);
    return lifecycle;
  }
  std::size_t command_count() {
    std::lock_guard lock(mutex);
    return commands.size();
  }
};

// Fast liveness for the tests that take a server away: a loss shows within half a second.
PeerOptions quick_pings() {
  PeerOptions o;
  o.ping_interval_ms = 300;
  o.ping_timeout_ms = 200;
  return o;
}

}  // namespace

TEST(SocketIoClient, ConnectsEmitsAndReceivesEventsIncludingThoseSentWithTheAcknowledgement) {
  PeerOptions options;
  options.greet = "connector-command";  // travels in the same body as the namespace ack
  PeerServer peer(options);
  Recorder rec;  // outlives the client, whose last handlers run as it goes
  sio::Client client;
  rec.attach(client);

  client.connect(peer.url() + "/?token=abc#ignored");
  EXPECT_TRUE(client.connected());
  ASSERT_TRUE(wait_until([&] { return rec.connects == 1; }, 5));
  ASSERT_TRUE(wait_until([&] { return rec.command_count() == 1; }, 5));
  EXPECT_EQ(rec.commands[0], Json::parse(R"({"hello":true})"));

  Json sent = Json::parse(R"({"id":"r1","ok":true,"error":null,"data":{"n":[1,2.5,"ñ"]}})");
  client.emit("connector-result", sent);
  ASSERT_TRUE(peer.wait_for_event("connector-result", 1, 5));
  EXPECT_EQ(peer.events_named("connector-result")[0].payload, sent);

  EXPECT_EQ(peer.emit("connector-command", Json::parse(R"({"id":"c2","action":"ping"})")), 1);
  ASSERT_TRUE(wait_until([&] { return rec.command_count() == 2; }, 5));
  EXPECT_EQ(rec.commands[1]["id"], "c2");

  // Only the polling transport, the configured query kept, and one handshake.
  Json stats = peer.stats();
  ASSERT_EQ(stats["handshakes"].size(), 1u);
  std::string handshake = stats["handshakes"][0];
  EXPECT_EQ(handshake.rfind("/socket.io/?EIO=4&transport=polling", 0), 0u) << handshake;
  EXPECT_NE(handshake.find("token=abc"), std::string::npos) << handshake;
  EXPECT_EQ(handshake.find("ignored"), std::string::npos) << handshake;

  client.disconnect();
  EXPECT_FALSE(client.connected());
  ASSERT_TRUE(wait_until([&] { return peer.disconnects() == 1 && rec.disconnects == 1; }, 5));
  EXPECT_EQ(rec.lifecycle_copy(), (std::vector<std::string>{"connect", "disconnect"}));
  EXPECT_THROW(client.emit("x", 1), sio::Error);
}

TEST(SocketIoClient, RefusedConnectionsThrowWithAClearText) {
  PeerOptions ws_only;
  ws_only.websocket_only = true;
  PeerOptions rejecting;
  rejecting.reject = "Conector no autorizado";
  PeerServer ws_peer(ws_only);
  PeerServer mw_peer(rejecting);

  struct Case {
    std::string name;
    std::string url;
    std::string text;      // the thrown text holds this
    std::string handler;   // connect_error's data, when the server sent some
  };
  const Case cases[] = {
      {"websocket only", ws_peer.url(), "Transport unknown", ""},
      {"middleware", mw_peer.url(), "Conector no autorizado", R"(error {"message":"Conector no autorizado"})"},
      {"nobody listening", "http://127.0.0.1:1", "no se pudo conectar", ""},
      {"other scheme", "ws://127.0.0.1:1", "solo http:// o https://", ""},
      {"no scheme", "127.0.0.1:1", "solo http:// o https://", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;  // outlives the client, whose last handlers run as it goes
    sio::Client client;
    rec.attach(client);
    try {
      client.connect(c.url);
      ADD_FAILURE() << "connected";
    } catch (const sio::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    EXPECT_FALSE(client.connected());
    if (!c.handler.empty()) {
      ASSERT_TRUE(wait_until([&] { return rec.errors == 1; }, 5));
      EXPECT_EQ(rec.lifecycle_copy(), std::vector<std::string>{c.handler});
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(rec.lifecycle_copy().empty());
    }
  }
  EXPECT_EQ(ws_peer.connections() + mw_peer.connections(), 0);
}

TEST(SocketIoClient, PathOfTheServerUrlIsKeptAndLongErrorPagesAreCut) {
  PeerServer peer;
  std::string page;
  for (int i = 0; i < 300; ++i) page += "\xc3\xb1";  // two bytes each: a cut must not split one
  peer.route("/panel/socket.io/", page, 502);
  sio::Client client;
  try {
    client.connect(peer.url() + "/panel");
    FAIL() << "connected";
  } catch (const sio::Error& e) {
    std::string text = e.what();
    EXPECT_EQ(text.rfind("el servidor rechazo la conexion (HTTP 502: \"\xc3\xb1", 0), 0u) << text;
    EXPECT_LT(text.size(), 300u);
    EXPECT_EQ(text.substr(text.size() - 4), "...)");
    // Whole characters only.
    EXPECT_NO_THROW(Json(text).dump());
  }
}

TEST(SocketIoClient, EmitsFromEightThreadsArriveInPerThreadOrderOnOneSession) {
  PeerServer peer;
  sio::Client client;
  client.connect(peer.url());

  constexpr int THREADS = 8, PER_THREAD = 125;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        try {
          client.emit("seq", Json{{"t", t}, {"i", i}});
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  ASSERT_TRUE(peer.wait_for_event("seq", THREADS * PER_THREAD, 30));

  std::vector<int> next(THREADS, 0);
  for (const auto& e : peer.events_named("seq")) {
    int t = e.payload["t"], i = e.payload["i"];
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
  EXPECT_EQ(next, std::vector<int>(THREADS, PER_THREAD));

  // The server would have closed the session on a second GET or POST in flight.
  Json stats = peer.stats();
  EXPECT_EQ(stats["max_get_in_flight"], 1);
  EXPECT_EQ(stats["max_post_in_flight"], 1);
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(peer.disconnects(), 0);
  EXPECT_TRUE(client.connected());
}

TEST(SocketIoClient, BatchesStayBelowTheServersPayloadLimit) {
  PeerOptions options;
  options.max_payload = 4000;
  PeerServer peer(options);
  sio::Client client;
  client.connect(peer.url());

  std::string filler(300, 'x');
  for (int i = 0; i < 60; ++i) client.emit("big", Json{{"i", i}, {"f", filler}});
  ASSERT_TRUE(peer.wait_for_event("big", 60, 20));
  EXPECT_LE(peer.stats()["max_post_bytes"].get<int>(), 4000);

  // One event that can never fit is refused up front; the session is not sacrificed for it.
  EXPECT_THROW(client.emit("huge", std::string(5000, 'y')), sio::Error);
  client.emit("after", 1);
  ASSERT_TRUE(peer.wait_for_event("after", 1, 5));
  EXPECT_EQ(peer.disconnects(), 0);
}

TEST(SocketIoClient, SlowHandlerDelaysNeitherPongsNorOtherEvents) {
  PeerServer peer(quick_pings());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> fast{0};
  sio::Client client;  // gone before what its handlers use
  client.on("connector-command", [&](const Json& payload) {
    if (payload.value("slow", false))
      released.wait();
    else
      ++fast;
  });
  client.connect(peer.url());

  peer.emit("connector-command", Json{{"slow", true}});
  for (int i = 0; i < 5; ++i) peer.emit("connector-command", Json{{"slow", false}});
  EXPECT_TRUE(wait_until([&] { return fast == 5; }, 5));
  // Several ping periods pass while the slow handler holds its worker.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(peer.disconnects(), 0);
  release.set_value();
}

TEST(SocketIoClient, LostSessionIsReportedAndReconnectedForEveryKindOfLoss) {
  struct Case {
    std::string name;
    std::function<void(PeerServer&)> lose;
    std::function<void(PeerServer&)> restore;
  };
  const Case cases[] = {
      {"server silent", [](PeerServer& p) { p.silent(); }, [](PeerServer& p) { p.resume(); }},
      {"server killed", [](PeerServer& p) { p.kill(); }, [](PeerServer& p) { p.restart(); }},
      {"session unknown to the server", [](PeerServer& p) { p.forget(); }, [](PeerServer&) {}},
      {"namespace disconnect", [](PeerServer& p) { p.disconnect_all(); }, [](PeerServer&) {}},
      {"malformed packet", [](PeerServer& p) { p.raw("2[\"broken\","); }, [](PeerServer&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerServer peer(quick_pings());
    Recorder rec;  // outlives the client, whose last handlers run as it goes
    sio::Client client;
    rec.attach(client);
    client.connect(peer.url());
    ASSERT_TRUE(wait_until([&] { return rec.connects == 1; }, 5));

    auto lost_at = std::chrono::steady_clock::now();
    c.lose(peer);
    // Silence is noticed after ping interval + ping timeout (0.5 s); the bound is generous.
    ASSERT_TRUE(wait_until([&] { return rec.disconnects == 1; }, 5));
    EXPECT_LT(std::chrono::steady_clock::now() - lost_at, std::chrono::seconds(4));
    EXPECT_FALSE(client.connected());
    EXPECT_THROW(client.emit("x", 1), sio::Error);

    c.restore(peer);
    ASSERT_TRUE(wait_until([&] { return rec.connects == 2; }, 15));
    EXPECT_TRUE(client.connected());
    client.emit("back", 1);
    EXPECT_TRUE(peer.wait_for_event("back", 1, 5));
    auto lifecycle = rec.lifecycle_copy();
    ASSERT_GE(lifecycle.size(), 3u);
    EXPECT_EQ(lifecycle[0], "connect");
    EXPECT_EQ(lifecycle[1], "disconnect");
    EXPECT_EQ(lifecycle.back(), "connect");
  }
}

TEST(SocketIoClient, ConnectCallsDuringReconnectionNeverOpenASecondSession) {
  PeerServer peer(quick_pings());
  Recorder rec;  // outlives the client, whose last handlers run as it goes
  sio::Client client;
  rec.attach(client);
  client.connect(peer.url());
  ASSERT_TRUE(peer.wait_for_connections(1, 5));
  peer.kill();
  ASSERT_TRUE(wait_until([&] { return rec.disconnects == 1; }, 5));

  // A loop like the connector's keeps calling connect() while the client reconnects by itself.
  std::atomic<bool> done{false};
  std::thread loop([&] {
    while (!done) {
      try {
        if (!client.connected()) client.connect(peer.url());
      } catch (const sio::Error&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  peer.restart();
  ASSERT_TRUE(wait_until([&] { return client.connected(); }, 15));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // any late second attempt
  done = true;
  loop.join();

  EXPECT_EQ(peer.stats()["sockets"], 1);
  EXPECT_EQ(peer.connections(), 2);  // one before the kill, one after
  EXPECT_EQ(rec.connects, 2);
}

TEST(SocketIoClient, DisconnectByUsStopsReconnectionAndEndsPendingAttempts) {
  PeerServer peer(quick_pings());
  Recorder rec;  // outlives the client, whose last handlers run as it goes
  sio::Client client;
  rec.attach(client);
  client.connect(peer.url());
  client.disconnect();
  ASSERT_TRUE(wait_until([&] { return peer.disconnects() == 1; }, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the first retry
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_FALSE(client.connected());

  // An attempt held by a server that never answers ends as soon as we disconnect.
  peer.silent();
  auto pending = std::async(std::launch::async, [&] {
    try {
      client.connect(peer.url());
      return std::string("connected");
    } catch (const sio::Error& e) {
      return std::string(e.what());
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  client.disconnect();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(pending.get(), "conexion cancelada");
}

TEST(SocketIoClient, ReconnectionDelaysStartAtOneSecondAndBackOffToFiveWithJitter) {
  sio::ClientOptions options;  // 1 s first, 5 s cap
  EXPECT_EQ(sio::reconnect_delay(options, 1, 0.0), 1.0);
  EXPECT_EQ(sio::reconnect_delay(options, 1, 0.99), 1.0);
  struct Case {
    int attempt;
    double low, high;  // u = 0 and u -> 1
  };
  const Case cases[] = {{2, 1.0, 2.0}, {3, 2.0, 4.0}, {4, 2.5, 5.0}, {50, 2.5, 5.0}, {100000, 2.5, 5.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_DOUBLE_EQ(sio::reconnect_delay(options, c.attempt, 0.0), c.low);
    EXPECT_DOUBLE_EQ(sio::reconnect_delay(options, c.attempt, 1.0), c.high);
    double mid = sio::reconnect_delay(options, c.attempt, 0.5);
    EXPECT_GT(mid, c.low);
    EXPECT_LT(mid, c.high);
  }
}
