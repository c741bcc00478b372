// The Socket.IO client against the real npm Socket.IO v4 server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "sio/backoff.hpp"
#include "sio/client.hpp"
#include "support/peer_server.hpp"
#include "support/test_support.hpp"
#include "util/clock.hpp"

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
  std::vector<std::string> bad_packets;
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
    client.on_bad_packet([this](const std::string& line) {
      std::lock_guard lock(mutex);
      bad_packets.push_back(line);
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
  std::vector<Json> commands_copy() {
    std::lock_guard lock(mutex);
    return commands;
  }
  std::vector<std::string> bad_packets_copy() {
    std::lock_guard lock(mutex);
    return bad_packets;
  }
};

// Handlers block on it until the test opens it. It opens by itself when it goes, so declared
// after the client it frees a blocked handler before the client's close() waits for it, even
// when an assertion ends the test early.
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    {
      std::lock_guard lock(state_->mutex);
      state_->open = true;
    }
    state_->cv.notify_all();
  }
  // What a handler calls; it holds the state, so it may outlive the Gate.
  std::function<void()> waiter() const {
    return [state = state_] {
      std::unique_lock lock(state->mutex);
      state->cv.wait(lock, [&] { return state->open; });
    };
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// connect() on another thread; the future holds its error text, or "connected".
std::future<std::string> connect_async(sio::Client& client, const std::string& url) {
  return std::async(std::launch::async, [&client, url] {
    try {
      client.connect(url);
      return std::string("connected");
    } catch (const sio::Error& e) {
      return std::string(e.what());
    }
  });
}

int stat(PeerServer& peer, const char* key) { return peer.stats()[key].get<int>(); }

// More events than the client's event queue holds (4096).
constexpr int PILE_UP = 6000;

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
    EXPECT_EQ(text.rfind("el servidor rechazó la conexión (HTTP 502: \"\xc3\xb1", 0), 0u) << text;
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

TEST(SocketIoClient, SlowHandlerDelaysNoPongAndTheEventsBehindItWaitTheirTurn) {
  PeerServer peer(quick_pings());
  std::atomic<int> fast{0};
  sio::Client client;
  Gate gate;
  auto wait_for_gate = gate.waiter();
  client.on("connector-command", [&fast, wait_for_gate](const Json& payload) {
    if (payload.value("slow", false))
      wait_for_gate();
    else
      ++fast;
  });
  client.connect(peer.url());

  peer.emit("connector-command", Json{{"slow", true}});
  for (int i = 0; i < 5; ++i) peer.emit("connector-command", Json{{"slow", false}});
  // Several ping periods pass while the slow handler holds the event thread; every ping is
  // still answered.
  int pongs = stat(peer, "pongs");
  ASSERT_TRUE(wait_until([&] { return stat(peer, "pongs") >= pongs + 4; }, 10));
  EXPECT_EQ(fast, 0);  // commands run in arrival order, one at a time
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(peer.disconnects(), 0);
  gate.open();
  EXPECT_TRUE(wait_until([&] { return fast == 5; }, 5));
}

TEST(SocketIoClient, EventsRunOneAtATimeInArrivalOrderAndNoneIsLostWhenTheyPileUp) {
  PeerServer peer;
  std::mutex mutex;
  std::vector<std::string> finished;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0}, most_running{0};
  sio::Client client;
  Gate gate;
  auto wait_for_gate = gate.waiter();
  client.on("connector-command", [&, wait_for_gate](const Json& payload) {
    int now = ++running;
    int seen = most_running;
    while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
    }
    if (payload["requestId"] == "b-0") wait_for_gate();
    {
      std::lock_guard lock(mutex);
      finished.push_back(payload["requestId"]);
      threads.insert(std::this_thread::get_id());
    }
    --running;
  });
  client.connect(peer.url());

  // The first command holds the event thread while the rest arrive: more than its queue takes,
  // so the reader has to wait for room instead of dropping any.
  peer.burst(PILE_UP, Json{{"requestId", "b"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time to pile up: loopback takes milliseconds
  gate.open();
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(mutex);
        return finished.size() == static_cast<std::size_t>(PILE_UP);
      },
      30));

  std::lock_guard lock(mutex);
  for (int i = 0; i < PILE_UP; ++i) ASSERT_EQ(finished[i], "b-" + std::to_string(i));
  EXPECT_EQ(most_running, 1);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(peer.disconnects(), 0);
}

TEST(SocketIoClient, BadPacketsAreDroppedAloneAndTheSessionStays) {
  PeerServer peer;
  Recorder rec;  // outlives the client, whose last handlers run as it goes
  sio::Client client;
  rec.attach(client);
  client.connect(peer.url());
  ASSERT_TRUE(wait_until([&] { return rec.connects == 1; }, 5));

  auto command = [](int n) { return R"(42["connector-command",{"n":)" + std::to_string(n) + "}]"; };
  const std::string deep = R"(42["connector-command",)" + std::string(300, '[') + std::string(300, ']') + "]";
  struct Bad {
    std::string text;    // an Engine.IO packet
    std::string reason;  // what its line says about it
  };
  const Bad bad[] = {
      {deep, "JSON demasiado anidado"},
      {"7", "tipo de paquete desconocido"},
      {"", "paquete vacío"},
      {"49", "tipo de paquete Socket.IO desconocido"},
      {R"(42{"n":9})", "EVENT sin lista de argumentos"},
      {R"(42[5,{"n":9}])", "EVENT sin nombre"},
      {R"(42["connector-command",{"n":)", "JSON inválido"},
      {R"(4212345678901234567890["connector-command",{}])", "id de acuse inválido"},
      {R"(42/admin["connector-command",{}])", "JSON inválido"},  // a namespace without its comma
      {std::string("7\x01\x02") + std::string(200, 'z'), "tipo de paquete desconocido"},
  };
  // All in one poll reply, between good commands; the middle one carries a lone surrogate.
  std::vector<std::string> body{command(1)};
  for (const auto& b : bad) body.push_back(b.text);
  body.push_back(R"(42["connector-command",{"n":2,"t":"a\ud800b"}])");
  body.push_back(command(3));
  peer.body(body);

  ASSERT_TRUE(wait_until([&] { return rec.command_count() == 3; }, 5));
  auto commands = rec.commands_copy();
  EXPECT_EQ(commands[0]["n"], 1);
  EXPECT_EQ(commands[1]["n"], 2);
  EXPECT_EQ(commands[1]["t"], "a\xef\xbf\xbd" "b");
  EXPECT_EQ(commands[2]["n"], 3);

  auto lines = rec.bad_packets_copy();
  ASSERT_EQ(lines.size(), std::size(bad));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(lines[i].rfind("Paquete descartado (" + bad[i].reason, 0), 0u);
    EXPECT_LT(lines[i].size(), 200u);
    for (unsigned char c : lines[i]) EXPECT_GE(c, 0x20);
  }
  EXPECT_EQ(lines[0], "Paquete descartado (JSON demasiado anidado): " + deep.substr(0, 80) + "...");
  EXPECT_EQ(lines.back(), "Paquete descartado (tipo de paquete desconocido): 7\\x01\\x02" + std::string(77, 'z') + "...");

  // A body of nothing but garbage gives a few lines and a count, not a line per packet.
  std::vector<std::string> garbage(25, "7");
  garbage.push_back(command(4));
  peer.body(garbage);
  ASSERT_TRUE(wait_until([&] { return rec.command_count() == 4; }, 5));
  // The count comes once the whole reply is read, which may be after command 4 was handled.
  wait_until([&] { return rec.bad_packets_copy().size() >= std::size(bad) + 11; }, 5);
  lines = rec.bad_packets_copy();
  ASSERT_EQ(lines.size(), std::size(bad) + 11);
  EXPECT_EQ(lines.back(), "Paquetes descartados sin detalle en la misma respuesta: 15");

  // The same deep command on its own, as an ordinary message.
  peer.raw(deep.substr(1));
  peer.emit("connector-command", Json{{"n", 5}});
  ASSERT_TRUE(wait_until([&] { return rec.command_count() == 5; }, 5));

  EXPECT_TRUE(client.connected());
  EXPECT_EQ(rec.disconnects, 0);
  EXPECT_EQ(peer.disconnects(), 0);
  EXPECT_EQ(peer.stats()["handshakes"].size(), 1u);
}

TEST(SocketIoClient, HostileOpenPacketValuesAreBoundedAndTheSessionWorks) {
  const std::string int64_max = "9223372036854775807";
  struct Case {
    std::string name;
    std::map<std::string, std::string> fields;
  };
  const Case cases[] = {
      {"ping interval at the int64 limit", {{"pingInterval", int64_max}}},
      {"ping timeout at the int64 limit", {{"pingTimeout", int64_max}}},
      {"both at the int64 limit", {{"pingInterval", int64_max}, {"pingTimeout", int64_max}}},
      {"ping interval past 63 bits", {{"pingInterval", "18446744073709551615"}}},
      {"max payload of one byte", {{"maxPayload", "1"}}},
      {"max payload at the int64 limit", {{"maxPayload", int64_max}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerOptions options;
    options.open_fields = c.fields;
    PeerServer peer(options);
    Recorder rec;  // outlives the client, whose last handlers run as it goes
    sio::Client client;
    rec.attach(client);
    ASSERT_NO_THROW(client.connect(peer.url()));
    client.emit("small", std::string(500, 's'));  // within any bounded maxPayload
    EXPECT_TRUE(peer.wait_for_event("small", 1, 5));
    peer.emit("connector-command", Json{{"n", 1}});
    EXPECT_TRUE(wait_until([&] { return rec.command_count() == 1; }, 5));
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(rec.disconnects, 0);
  }
}

TEST(SocketIoClient, PollRepliesLargerThanAMegabyteAreRead) {
  PeerServer peer;
  Recorder rec;  // outlives the client, whose last handlers run as it goes
  sio::Client client;
  rec.attach(client);
  client.connect(peer.url());
  // Emitted in one go: all but the first wait for the next poll and come in one reply of ~4 MB.
  peer.burst(40, Json{{"requestId", "big"}, {"fill", std::string(100000, 'f')}});
  ASSERT_TRUE(wait_until([&] { return rec.command_count() == 40; }, 20));
  EXPECT_EQ(rec.disconnects, 0);
  EXPECT_EQ(peer.stats()["handshakes"].size(), 1u);
}

TEST(SocketIoClient, SendQueueIsBoundedWhileTheServerReadsNothing) {
  PeerServer peer;
  sio::Client client;
  client.connect(peer.url());
  peer.silent();
  const std::string chunk(64 * 1024, 'q');
  std::size_t accepted = 0;
  std::string refusal = "<none>";
  while (accepted < 32u * 1024 * 1024) {
    try {
      client.emit("flood", chunk);
      accepted += chunk.size();
    } catch (const sio::Error& e) {
      refusal = e.what();
      break;
    }
  }
  EXPECT_EQ(refusal, "cola de envío llena");
  // 8 MiB waiting, besides what the writer took into the POST that the server holds (at most
  // its maxPayload of 1,000,000 bytes).
  EXPECT_GE(accepted, 8u * 1024 * 1024 - chunk.size());
  EXPECT_LE(accepted, 8u * 1024 * 1024 + 1000000);
  EXPECT_TRUE(client.connected());
}

TEST(SocketIoClient, DisconnectAndCloseReturnQuicklyWhateverTheServerDoes) {
  // Both run while the application closes. About half a second is the aim; the bound is
  // generous for a loaded machine.
  const auto bound = std::chrono::milliseconds(1500);
  auto timed = [](const std::function<void()>& call) {
    auto t0 = std::chrono::steady_clock::now();
    call();
    return std::chrono::steady_clock::now() - t0;
  };
  struct Case {
    std::string name;
    int connect_delay_ms;
    // Brings the client into the situation; returns the pending connect, if it started one.
    std::function<std::optional<std::future<std::string>>(PeerServer&, sio::Client&, Gate&)> setup;
  };
  const Case cases[] = {
      {"server silent while connected", 0,
       [](PeerServer& p, sio::Client& c, Gate&) -> std::optional<std::future<std::string>> {
         c.connect(p.url());
         p.silent();
         return std::nullopt;
       }},
      {"server gone while connected", 0,
       [](PeerServer& p, sio::Client& c, Gate&) -> std::optional<std::future<std::string>> {
         c.connect(p.url());
         p.kill();
         return std::nullopt;
       }},
      {"handshake held by a silent server", 0,
       [](PeerServer& p, sio::Client& c, Gate&) -> std::optional<std::future<std::string>> {
         p.silent();
         auto pending = connect_async(c, p.url());
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         return pending;
       }},
      {"namespace connect held by the server", 10000,
       [](PeerServer& p, sio::Client& c, Gate&) -> std::optional<std::future<std::string>> {
         auto pending = connect_async(c, p.url());
         EXPECT_TRUE(wait_until([&] { return stat(p, "max_post_in_flight") >= 1; }, 5));
         return pending;
       }},
      {"reader waiting for room on the event thread", 0,
       [](PeerServer& p, sio::Client& c, Gate& g) -> std::optional<std::future<std::string>> {
         c.on("connector-command", [wait_for_gate = g.waiter()](const Json&) { wait_for_gate(); });
         c.connect(p.url());
         p.burst(PILE_UP, Json{{"requestId", "b"}});
         std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time to pile up: loopback takes milliseconds
         return std::nullopt;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerOptions options;
    options.connect_delay_ms = c.connect_delay_ms;
    PeerServer peer(options);
    sio::Client client;
    Gate gate;
    auto pending = c.setup(peer, client, gate);
    EXPECT_LT(timed([&] { client.disconnect(); }), bound);
    EXPECT_FALSE(client.connected());
    if (pending) {
      ASSERT_EQ(pending->wait_for(std::chrono::seconds(1)), std::future_status::ready);
      EXPECT_EQ(pending->get(), "conexión cancelada");
    }
    gate.open();  // close() lets a running handler finish
    EXPECT_LT(timed([&] { client.close(); }), bound);
  }
}

TEST(SocketIoClient, AnAttemptCancelledDuringTheNamespaceConnectLeavesNothingOnTheServer) {
  // The server accepts the namespace only after our attempt is given up, and (as behind a
  // proxy, or when no poll was under way) does not see our last poll end: without our close
  // packet it would keep the session, and then the socket, until its ping time-out.
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "close" : "disconnect");
    PeerOptions options;
    options.connect_delay_ms = 1000;
    options.keep_aborted_polls = true;
    PeerServer peer(options);
    sio::Client client;
    auto pending = connect_async(client, peer.url());
    ASSERT_TRUE(wait_until([&] { return stat(peer, "max_post_in_flight") >= 1; }, 5));  // "40" sent
    if (by_close)
      client.close();
    else
      client.disconnect();
    EXPECT_EQ(pending.get(), "conexión cancelada");
    EXPECT_TRUE(wait_until([&] { return stat(peer, "clients") == 0; }, 5));
    EXPECT_EQ(stat(peer, "sockets"), 0);
  }
}

TEST(SocketIoClient, AHandlerMayDestroyItsOwnClient) {
  for (bool from_event : {false, true}) {
    SCOPED_TRACE(from_event ? "event handler" : "disconnect handler");
    PeerServer peer;
    auto client = std::make_unique<sio::Client>();
    std::atomic<bool> destroyed{false};
    auto destroy = [&] {
      client.reset();
      destroyed = true;
    };
    if (from_event)
      client->on("connector-command", [&](const Json&) { destroy(); });
    else
      client->on_disconnect(destroy);
    client->connect(peer.url());
    if (from_event)
      peer.emit("connector-command", Json{{"n", 1}});
    else
      peer.disconnect_all();
    ASSERT_TRUE(wait_until([&] { return destroyed.load(); }, 5));
    // It said goodbye on its way out.
    EXPECT_TRUE(wait_until([&] { return stat(peer, "clients") == 0; }, 5));
  }
}

TEST(SocketIoClient, LostSessionIsReportedAndReconnectedForEveryKindOfLoss) {
  struct Case {
    std::string name;
    std::function<void(PeerServer&)> lose;
    std::function<void(PeerServer&)> restore;
    bool by_silence;  // noticed only through the time: no ping within the session's liveness
  };
  const Case cases[] = {
      {"server silent", [](PeerServer& p) { p.silent(); }, [](PeerServer& p) { p.resume(); }, true},
      {"server crashed", [](PeerServer& p) { p.crash(); }, [](PeerServer& p) { p.restart(); }, false},
      {"session unknown to the server", [](PeerServer& p) { p.forget(); }, [](PeerServer&) {}, false},
      {"namespace disconnect", [](PeerServer& p) { p.disconnect_all(); }, [](PeerServer&) {}, false},
  };
  // One server for every case: each leaves it answering again.
  PeerServer peer(quick_pings());
  const double liveness = 0.5;  // its ping interval and ping time-out
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    ManualClock clock;
    Recorder rec;  // outlives the client, whose last handlers run as it goes
    sio::Client client({}, clock);  // the connector's delays: the first attempt 1 s after a loss
    rec.attach(client);
    client.connect(peer.url());
    ASSERT_TRUE(wait_until([&] { return rec.connects == 1; }, 5));

    c.lose(peer);
    if (c.by_silence) {
      // The server's pings stopped: the session holds while the clock stays within its
      // liveness and is lost once it passes it.
      clock.advance(liveness);
      EXPECT_TRUE(client.connected());
      clock.advance(0.001);
    }
    ASSERT_TRUE(wait_until([&] { return rec.disconnects == 1; }, 5));
    EXPECT_FALSE(client.connected());
    EXPECT_THROW(client.emit("x", 1), sio::Error);

    // The first attempt after a loss comes exactly the reconnection delay later.
    const double lost_at = clock.steady();
    c.restore(peer);
    ASSERT_EQ(clock.next_deadline(), lost_at + 1.0);
    ASSERT_TRUE(clock.advance_to_next_deadline());
    ASSERT_TRUE(wait_until([&] { return rec.connects == 2; }, 15));
    EXPECT_TRUE(client.connected());
    client.emit("back", round);
    EXPECT_TRUE(peer.wait_for_event("back", round, 5));
    EXPECT_EQ(rec.lifecycle_copy(), (std::vector<std::string>{"connect", "disconnect", "connect"}));
  }
}

TEST(SocketIoClient, ConnectCallsDuringReconnectionNeverOpenASecondSession) {
  PeerServer peer(quick_pings());
  Recorder rec;  // outlives the client, whose last handlers run as it goes
  // The reconnection's delays shortened, so the waits below span several of its attempts.
  sio::ClientOptions options;
  options.reconnection_delay = 0.05;
  options.reconnection_delay_max = 0.15;
  sio::Client client(options);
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
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  peer.restart();
  ASSERT_TRUE(wait_until([&] { return client.connected(); }, 15));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // any late second attempt
  done = true;
  loop.join();

  EXPECT_EQ(peer.stats()["sockets"], 1);
  EXPECT_EQ(peer.connections(), 2);  // one before the kill, one after
  EXPECT_EQ(rec.connects, 2);
}

TEST(SocketIoClient, DisconnectByUsStopsReconnectionAndEndsPendingAttempts) {
  PeerServer peer(quick_pings());
  Recorder rec;  // outlives the client, whose last handlers run as it goes
  sio::ClientOptions options;
  options.reconnection_delay = 0.05;
  options.connect_retry_delay = 0.05;
  sio::Client client(options);
  rec.attach(client);
  client.connect(peer.url());
  client.disconnect();
  ASSERT_TRUE(wait_until([&] { return peer.disconnects() == 1; }, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past the first few retries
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
  EXPECT_EQ(pending.get(), "conexión cancelada");
}

TEST(SocketIoClient, StartedClientRetriesItsFirstConnectionThenReconnectsAfterALossByThePolicy) {
  // Delays of the same shape as the defaults. Each attempt against a port nobody listens on
  // fails at once. The client waits through a manual clock: the test moves it to each deadline
  // the client sets, and each handler notes the clock's reading when it runs, which is the
  // instant of its attempt.
  sio::ClientOptions options;
  options.connect_retry_delay = 1.2;
  options.reconnection_delay = 0.5;
  options.reconnection_delay_max = 2.0;
  ManualClock clock;
  const double rounding = 1e-9;  // of sums of seconds in doubles

  std::mutex mutex;
  std::vector<std::pair<double, std::string>> seen;  // clock.steady() when it ran, what
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    seen.emplace_back(clock.steady(), std::move(what));
  };
  auto times_of = [&](const std::string& prefix, double from) {
    std::lock_guard lock(mutex);
    std::vector<double> out;
    for (const auto& [at, what] : seen)
      if (at >= from && what.rfind(prefix, 0) == 0) out.push_back(at);
    return out;
  };
  auto whats = [&] {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& entry : seen) out.push_back(entry.second);
    return out;
  };

  PeerServer peer(quick_pings());
  peer.crash();  // nobody listens on its port until it is restarted
  sio::Client client(options, clock);
  client.on_connect([&] { note("connect"); });
  client.on_disconnect([&] { note("disconnect"); });
  client.on_connect_error([&](const Json& data) { note("error " + data.dump()); });
  client.on_start_error([&](const std::string& text) { note("start " + text); });

  client.start(peer.url());
  ASSERT_TRUE(wait_until([&] { return times_of("start ", 0).size() == 1; }, 10));
  for (std::size_t n = 2; n <= 3; ++n) {
    ASSERT_TRUE(clock.advance_to_next_deadline());
    ASSERT_TRUE(wait_until([&] { return times_of("start ", 0).size() == n; }, 10)) << n;
  }
  auto failed = times_of("start ", 0);
  EXPECT_EQ(failed[0], 0.0);  // the first attempt at once
  for (std::size_t i = 1; i < 3; ++i) EXPECT_NEAR(failed[i] - failed[i - 1], options.connect_retry_delay, rounding) << i;
  // What connect() would have thrown, and nothing for connect_error: the server refused nothing.
  for (const auto& what : whats()) EXPECT_EQ(what.rfind("start no se pudo conectar con el servidor: ", 0), 0u) << what;
  EXPECT_FALSE(client.connected());

  peer.restart();
  ASSERT_TRUE(clock.advance_to_next_deadline());
  ASSERT_TRUE(wait_until([&] { return client.connected(); }, 10));
  EXPECT_EQ(times_of("start ", 0).size(), 3u);

  peer.crash();
  ASSERT_TRUE(wait_until([&] { return !times_of("disconnect", 0).empty(); }, 5));
  double lost = times_of("disconnect", 0)[0];
  for (std::size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(clock.advance_to_next_deadline());
    ASSERT_TRUE(wait_until([&] { return times_of("error ", lost).size() == n; }, 10)) << n;
  }
  auto retried = times_of("error ", lost);
  // The first exactly the first delay after the loss, then doubling with its upper half random:
  // the second within [0.5, 1.0), the third within [1.0, 2.0).
  EXPECT_NEAR(retried[0] - lost, 0.5, rounding);
  EXPECT_GE(retried[1] - retried[0], 0.5 - rounding);
  EXPECT_LT(retried[1] - retried[0], 1.0 + rounding);
  EXPECT_GE(retried[2] - retried[1], 1.0 - rounding);
  EXPECT_LT(retried[2] - retried[1], 2.0 + rounding);
  // A reconnection has no caller: its failures reach connect_error, none start_error.
  EXPECT_TRUE(times_of("start ", lost).empty());
  for (const auto& what : whats()) {
    if (what.rfind("error ", 0) == 0) {
      EXPECT_EQ(what.rfind("error \"no se pudo conectar con el servidor: ", 0), 0u) << what;
    }
  }

  peer.restart();
  ASSERT_TRUE(clock.advance_to_next_deadline());
  ASSERT_TRUE(wait_until([&] { return times_of("connect", 0).size() == 2; }, 10));
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(times_of("error ", lost).size(), 3u);
  EXPECT_EQ(peer.connections(), 2);
  EXPECT_EQ(stat(peer, "sockets"), 1);
}

TEST(SocketIoClient, DisconnectCallsOffAStartedConnectionAndStartAgainConnects) {
  sio::ClientOptions options;
  options.connect_retry_delay = 0.05;
  PeerServer peer;
  peer.kill();
  Recorder rec;  // outlives the client, whose last handlers run as it goes
  sio::Client client(options);
  rec.attach(client);
  std::atomic<int> start_errors{0};
  client.on_start_error([&](const std::string&) { ++start_errors; });

  client.start(peer.url());
  ASSERT_TRUE(wait_until([&] { return start_errors >= 1; }, 5));
  client.disconnect();
  // Back, and the next retry would find it within 0.05 s.
  peer.restart();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(peer.connections(), 0);
  EXPECT_EQ(rec.connects, 0);
  EXPECT_FALSE(client.connected());

  client.start(peer.url());
  ASSERT_TRUE(wait_until([&] { return rec.connects == 1; }, 5));
  EXPECT_TRUE(client.connected());
  client.start(peer.url());  // already connected: nothing happens
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(stat(peer, "sockets"), 1);

  client.close();
  EXPECT_EQ(velarix::test::error_of([&] { client.start(peer.url()); }), "cliente cerrado");
}

TEST(ReconnectPolicy, DelaysOfEachSeries) {
  using Series = sio::ReconnectPolicy::Series;
  const sio::ClientOptions defaults;  // first connection: at once, then every 2 s; after a loss: 1 s first, 5 s cap
  sio::ClientOptions quick;
  quick.connect_retry_delay = 0.1;
  quick.reconnection_delay = 0.25;
  quick.reconnection_delay_max = 0.5;
  sio::ClientOptions negative;
  negative.connect_retry_delay = -3;
  negative.reconnection_delay = -1;
  negative.reconnection_delay_max = -2;
  sio::ClientOptions cap_below_first;
  cap_below_first.reconnection_delay = 3;
  cap_below_first.reconnection_delay_max = 1;

  struct Case {
    std::string name;
    const sio::ClientOptions& options;
    Series series;
    int attempt;
    double low, high;  // u = 0 and u -> 1; equal for a fixed delay
  };
  const Case cases[] = {
      {"first connection: the first attempt at once", defaults, Series::first_connection, 1, 0.0, 0.0},
      {"first connection: the second 2 s later", defaults, Series::first_connection, 2, 2.0, 2.0},
      {"first connection: no back-off", defaults, Series::first_connection, 100000, 2.0, 2.0},
      {"after a loss: exactly 1 s", defaults, Series::after_loss, 1, 1.0, 1.0},
      {"after a loss: attempt 2", defaults, Series::after_loss, 2, 1.0, 2.0},
      {"after a loss: attempt 3", defaults, Series::after_loss, 3, 2.0, 4.0},
      {"after a loss: attempt 4 meets the cap", defaults, Series::after_loss, 4, 2.5, 5.0},
      {"after a loss: attempt 50", defaults, Series::after_loss, 50, 2.5, 5.0},
      {"after a loss: attempt 100000", defaults, Series::after_loss, 100000, 2.5, 5.0},
      {"quick: first connection", quick, Series::first_connection, 2, 0.1, 0.1},
      {"quick: after a loss, first", quick, Series::after_loss, 1, 0.25, 0.25},
      {"quick: after a loss, capped", quick, Series::after_loss, 7, 0.25, 0.5},
      {"negative delays: first connection", negative, Series::first_connection, 2, 0.0, 0.0},
      {"negative delays: after a loss", negative, Series::after_loss, 1, 0.0, 0.0},
      {"negative delays: after a loss, later", negative, Series::after_loss, 3, 0.0, 0.0},
      {"cap below the first delay: the first delay", cap_below_first, Series::after_loss, 1, 3.0, 3.0},
      {"cap below the first delay: the first delay caps", cap_below_first, Series::after_loss, 4, 1.5, 3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sio::ReconnectPolicy policy(c.options);
    if (c.low == c.high) {
      for (double u : {0.0, 0.5, 0.99, 1.0}) EXPECT_EQ(policy.delay(c.series, c.attempt, u), c.low) << u;
      continue;
    }
    EXPECT_DOUBLE_EQ(policy.delay(c.series, c.attempt, 0.0), c.low);
    EXPECT_DOUBLE_EQ(policy.delay(c.series, c.attempt, 1.0), c.high);
    double mid = policy.delay(c.series, c.attempt, 0.5);
    EXPECT_GT(mid, c.low);
    EXPECT_LT(mid, c.high);
    // A draw outside [0, 1] stays within the same range.
    EXPECT_DOUBLE_EQ(policy.delay(c.series, c.attempt, -4.0), c.low);
    EXPECT_DOUBLE_EQ(policy.delay(c.series, c.attempt, 9.0), c.high);
  }
}

TEST(ReconnectPolicy, AFirstConnectionGoesOnUntilItSucceedsAReconnectionWithinItsLimits) {
  using Series = sio::ReconnectPolicy::Series;
  const sio::ClientOptions defaults;  // reconnection on, no limit
  sio::ClientOptions off;
  off.reconnection = false;
  sio::ClientOptions three;
  three.reconnection_attempts = 3;

  struct Case {
    std::string name;
    const sio::ClientOptions& options;
    Series series;
    int attempts_made;
    bool goes_on;
  };
  const Case cases[] = {
      {"first connection, before any attempt", defaults, Series::first_connection, 0, true},
      {"first connection, after many", defaults, Series::first_connection, 100000, true},
      {"after a loss, before any attempt", defaults, Series::after_loss, 0, true},
      {"after a loss, no limit", defaults, Series::after_loss, 100000, true},
      {"reconnection off: no attempt after a loss", off, Series::after_loss, 0, false},
      {"reconnection off: a first connection still goes on", off, Series::first_connection, 5, true},
      {"limit 3: after two", three, Series::after_loss, 2, true},
      {"limit 3: after three", three, Series::after_loss, 3, false},
      {"limit 3: a first connection has none", three, Series::first_connection, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sio::ReconnectPolicy(c.options).goes_on(c.series, c.attempts_made), c.goes_on);
  }
}
