// The Socket.IO client against a hostile Engine.IO server (tests/peer/hostile_server.js): floods
// of pings and of packets that do not parse, and a server that takes POSTs slowly or not at all.
// What it may cost is bounded, and a body no server sends by mistake costs the session.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sio/client.hpp"
#include "sio/codec.hpp"
#include "sio/session.hpp"
#include "support/peer_server.hpp"
#include "support/test_support.hpp"

using namespace velarix;
using velarix::test::PeerOptions;
using velarix::test::PeerServer;
using velarix::test::wait_until;

namespace {

PeerOptions hostile(long max_payload = 1000000) {
  PeerOptions o;
  o.script = "hostile_server.js";
  o.max_payload = max_payload;
  return o;
}

// From now on each POST is answered `post_delay_ms` after it came (-1: held until the next
// play); with `poll`, what the polls of a connected session get.
void play(PeerServer& server, int post_delay_ms, const Json& poll) {
  server.command({{"cmd", "play"}, {"post_delay_ms", post_delay_ms}, {"poll", poll}}, 60.0);
}
void play(PeerServer& server, int post_delay_ms) { server.command({{"cmd", "play"}, {"post_delay_ms", post_delay_ms}}); }

int stat(PeerServer& server, const char* key) { return server.stats()[key].get<int>(); }

std::string command_packet(int n) { return R"(42["connector-command",{"n":)" + std::to_string(n) + "}]"; }

struct Recorder {
  std::mutex mutex;
  std::vector<Json> commands;
  std::vector<std::string> lines;
  std::atomic<int> connects{0};

  void attach(sio::Client& client) {
    client.on_connect([this] { ++connects; });
    client.on("connector-command", [this](const Json& payload) {
      std::lock_guard lock(mutex);
      commands.push_back(payload);
    });
    client.on_bad_packet([this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    });
  }
  std::size_t command_count() {
    std::lock_guard lock(mutex);
    return commands.size();
  }
  std::vector<std::string> lines_copy() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

}  // namespace

TEST(HostileServer, PingsDueAtOnceAreAnsweredWithOnePongAndTheSessionStays) {
  // The server takes a POST only after a second and answers every poll at once with thousands
  // of pings: a pong each would pile up faster than the writer can hand them over.
  PeerServer server(hostile(1024));
  play(server, 1000, {{"packet", "2"}, {"count", 5000}, {"delay_ms", 20}});
  sio::Client client;
  client.connect(server.url());
  ASSERT_TRUE(wait_until([&] { return stat(server, "posts") >= 4; }, 20));
  Json stats = server.stats();
  EXPECT_GE(stats["bodies_sent"].get<int>(), 4) << stats.dump();
  EXPECT_EQ(stats["max_pongs_per_post"], 1) << stats.dump();
  EXPECT_GE(stats["pongs"].get<int>(), 2) << stats.dump();
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(stats["handshakes"], 1);
}

TEST(HostileServer, TheSendQueueIsBoundedInPacketsAndTheReaderWaitsWhileItIsOverHalfFull) {
  // Every POST is held, every poll answered at once: small emits pile up in the send queue.
  PeerServer server(hostile());
  play(server, -1, {{"packet", "6"}, {"count", 1}, {"delay_ms", 10}});
  sio::Client client;
  client.connect(server.url());

  std::size_t accepted = 0;
  std::string refusal = "<none>";
  while (accepted < 100000) {
    try {
      client.emit("t", 1);
      ++accepted;
    } catch (const sio::Error& e) {
      refusal = e.what();
      break;
    }
  }
  EXPECT_EQ(refusal, "cola de envío llena");
  // The namespace connect is in the held POST; every emit waits in the queue.
  EXPECT_EQ(accepted, sio::SEND_QUEUE_MAX_PACKETS);

  // Over half full, the reader asks the server for nothing more; the poll in flight may end.
  int polls = stat(server, "gets");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LE(stat(server, "gets"), polls + 1);

  // Once the server takes the POSTs, everything queued arrives and the reader goes on.
  play(server, 0);
  ASSERT_TRUE(server.wait_for_event("t", accepted, 30));
  int resumed = stat(server, "gets");
  EXPECT_TRUE(wait_until([&] { return stat(server, "gets") >= resumed + 5; }, 10));
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(stat(server, "handshakes"), 1);
}

TEST(HostileServer, ABodyOverItsBoundsIsRefusedWholeAndCostsTheSessionOnly) {
  const int MAX = static_cast<int>(sio::engineio::PACKETS_PER_BODY_MAX);
  const int BAD_MAX = static_cast<int>(sio::BAD_PACKETS_PER_BODY_MAX);
  const std::string TOO_MANY = "Respuesta del servidor descartada (más de 100000 paquetes): se abandona la sesión";
  const std::string TOO_BAD =
      "Respuesta del servidor descartada (más de 1000 paquetes que no se entienden): se abandona la sesión";
  struct Case {
    std::string name;
    std::string packet;
    int count;          // copies of `packet`, then one command
    bool kept;          // the command is handled and the session stays
    std::string last;   // the last line about dropped packets ("" for none)
  };
  const Case cases[] = {
      {"noops up to the bound", "6", MAX - 1, true, ""},
      {"noops past the bound", "6", MAX, false, TOO_MANY},
      {"empty packets up to the bound of bad ones", "", BAD_MAX, true,
       "Paquetes descartados sin detalle en la misma respuesta: 990"},
      {"empty packets past the bound of bad ones", "", BAD_MAX + 1, false, TOO_BAD},
      {"bad Socket.IO packets past the bound of bad ones", "49", BAD_MAX + 1, false, TOO_BAD},
      // The floods as a hostile server sent them: 30 MB of separators, 15 million pings.
      {"30 million empty packets", "", 30'000'000, false, TOO_MANY},
      {"15 million pings", "2", 15'000'000, false, TOO_MANY},
  };
  // A case of its own for each, so one that fails does not hide the others.
  auto run = [&](const Case& c) {
    PeerServer server(hostile());
    Recorder rec;  // outlives the client, whose last handlers run as it goes
    sio::ClientOptions options;
    options.reconnection_delay = 0.1;
    sio::Client client(options);
    rec.attach(client);
    client.connect(server.url());
    // A command in an ordinary body first; then the body under test, to the next poll only, so
    // the session that follows a drop is left in peace.
    server.command({{"cmd", "emit"}, {"event", "connector-command"}, {"payload", {{"n", 0}}}});
    play(server, 0, {{"packet", c.packet}, {"count", c.count}, {"tail", {command_packet(1)}}, {"times", 1}});
    ASSERT_TRUE(wait_until([&] { return stat(server, "bodies_sent") == 1; }, 10));

    if (c.kept) {
      ASSERT_TRUE(wait_until([&] { return rec.command_count() == 2; }, 20));
      // The count of a body's dropped packets comes once the whole body is read.
      wait_until([&] { return c.last.empty() || rec.lines_copy().size() == 11; }, 5);
    } else {
      // Dropped and connected again; the bound is generous for a loaded machine.
      ASSERT_TRUE(wait_until([&] { return rec.connects == 2; }, 20)) << stat(server, "handshakes");
      EXPECT_EQ(stat(server, "handshakes"), 2);
    }
    auto lines = rec.lines_copy();
    if (c.last.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), c.last);
      // A line per packet only for the first few.
      EXPECT_LE(lines.size(), 12u);
    }
    std::lock_guard lock(rec.mutex);
    ASSERT_FALSE(rec.commands.empty());
    EXPECT_EQ(rec.commands.front()["n"], 0);
    if (c.kept) {
      ASSERT_EQ(rec.commands.size(), 2u);
      EXPECT_EQ(rec.commands.back()["n"], 1);
      EXPECT_TRUE(client.connected());
    } else {
      EXPECT_EQ(rec.commands.size(), 1u);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}
