// Commands from the real npm Socket.IO server, answered through the real client, against
// loopback devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "sio/client.hpp"
#include "support/loopback.hpp"
#include "support/peer_server.hpp"
#include "support/app.hpp"

using namespace velarix;
using namespace velarix::test;

namespace {

// Both values are pasted in unescaped: `devices` has to be the text of a JSON array already, such
// as "[]", and the url must hold no quote or backslash.
std::string settings_for(const PeerServer& peer, const std::string& devices) {
  return R"({"serverUrl":")" + peer.url() + R"(","instanceId":"T","devices":)" + devices + "}";
}

// A connector connected to `peer` (its loops started as at start-up).
struct Connected : AppHarness {
  // ASSERT macros cannot be used in a constructor, so a wait that times out is recorded by EXPECT
  // and the test body still runs.
  Connected(PeerServer& peer, const std::string& devices) : AppHarness(system_clock(), settings_for(peer, devices)) {
    app->_start();
    EXPECT_TRUE(peer.wait_for_event("register-connector", 1, 10.0));
    // The server may see the registration before its log line is posted: wait for the line,
    // so the tests' own lines start clean.
    std::vector<std::string> seen;
    EXPECT_TRUE(wait_until(
        [&] {
          // Each take_logs call yields only the lines since the one before, so they are gathered
          // over the polls; looking at the latest batch alone could miss the line.
          for (auto& l : take_logs()) seen.push_back(l);
          return std::find(seen.begin(), seen.end(), "Registrado con el servidor") != seen.end();
        },
        10.0));
  }
};

}  // namespace

// Cases go out one at a time, each result awaited before the next command, so the lines taken
// after a result belong to that command alone.
TEST(CommandDispatch, EveryCommandGetsOneResultOfTheRightShape) {
  HttpDevice device;
  device.server().Get("/json/state", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"on":true,"seg":[{"id":0,"start":0,"stop":30}]})", "application/json");
  });
  device.server().Post("/json/state", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  device.server().Get("/cm", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  PeerServer peer;
  // Both ids share one server, since the cases differ in how the device is looked up and not in
  // which device answers.
  const std::string devices = R"([{"id":"5","url":")" + device.url() + R"("},{"id":"w","url":")" + device.url() + R"("}])";
  Connected c(peer, devices);
  c.take_logs();

  struct Case {
    Json command;
    // Compared whole and in order, so a surplus line fails the case as well as a lacking one.
    std::vector<std::string> logs;
    bool ok;
    // nullptr stands for JSON null: a success still carries the error key, and a failure still
    // carries the data key.
    Json error;
    Json data;
  } cases[] = {
      // Neither action nor device: an empty action name, "-" for the device.
      {{{"requestId", "r1"}}, {"Rx  device=-", "Fallo de una orden sin acción: accion desconocida"}, false, "accion desconocida", nullptr},
      // Letter case counts.
      {{{"action", "WLED_STATE"}, {"deviceId", "w"}, {"requestId", "r2"}}, {"Rx WLED_STATE device=w", "Fallo WLED_STATE en w: accion desconocida"}, false, "accion desconocida", nullptr},
      // A 404 from the device is still a finished POST.
      {{{"action", "wled_state"}, {"deviceId", "w"}, {"requestId", "r3"}, {"state", {{"on", true}}}}, {"Rx wled_state device=w"}, true, nullptr, nullptr},
      // The number 5 is not the text "5": no device, and no url either.
      {{{"action", "wled_get_state"}, {"deviceId", 5}, {"requestId", "r4"}}, {"Rx wled_get_state device=5", "Fallo wled_get_state en 5: url vacia"}, false, "url vacia", nullptr},
      {{{"action", "wled_get_state"}, {"deviceId", "5"}, {"requestId", "r5"}}, {"Rx wled_get_state device=5"}, true, nullptr,
       Json::parse(R"({"on":true,"seg":[{"id":0,"start":0,"stop":30}]})")},
      // An unknown device falls back to the command's url.
      {{{"action", "wled_get_state"}, {"deviceId", "nope"}, {"url", device.url() + "/"}, {"requestId", 6}}, {"Rx wled_get_state device=nope"}, true,
       nullptr, Json::parse(R"({"on":true,"seg":[{"id":0,"start":0,"stop":30}]})")},
      {{{"action", "tasmota_cmnd"}, {"deviceId", "w"}, {"cmnd", "Power ON"}, {"requestId", "r7"}}, {"Rx tasmota_cmnd device=w", "tasmota ok 200"}, true, nullptr,
       Json{{"status", 200}}},
      {{{"action", "ddp_send"}, {"deviceId", "w"}, {"requestId", "r8"}}, {"Rx ddp_send device=w", "Fallo ddp_send en w: data vacia"}, false, "data vacia", nullptr},
      {{{"action", "http"}, {"url", device.url() + "/cm?cmnd=x"}, {"requestId", "r9"}}, {"Rx http device=-"}, true, nullptr, Json::object()},
  };
  for (const auto& c_ : cases) {
    peer.emit("connector-command", c_.command);
    // The id is handed on as Json and not as text, because one case uses the number 6.
    auto result = peer.result_for(c_.command["requestId"]);
    ASSERT_FALSE(result.empty()) << c_.command.dump();
    std::vector<std::string> keys;
    for (const auto& [k, v] : result.items()) keys.push_back(k);
    // This order is not alphabetical, so the check depends on Json keeping its keys in the order
    // they arrived instead of sorting them.
    EXPECT_EQ(keys, (std::vector<std::string>{"requestId", "ok", "error", "data", "ts"}));
    EXPECT_EQ(result["ok"], c_.ok) << c_.command.dump() << " -> " << result.dump();
    EXPECT_EQ(result["error"], c_.error) << c_.command.dump();
    EXPECT_EQ(result["data"], c_.data) << c_.command.dump();
    EXPECT_TRUE(result["ts"].is_number_integer());
    // The timestamp is in milliseconds with 10 s of tolerance; a value in seconds would be off a
    // thousandfold and fail.
    EXPECT_NEAR(result["ts"].get<double>(), system_clock().now_ms(), 10000.0);
    // Relies on a command's lines being logged before its result is sent: once the result is here,
    // the lines have to be here too.
    EXPECT_EQ(c.take_logs(), c_.logs) << c_.command.dump();
  }
  // result_for is satisfied by one match, so the total is what reveals a command answered twice.
  EXPECT_EQ(peer.events_named("connector-result").size(), std::size(cases));
}

// Four payloads go out and two results are due: the array and the bare text get none, and the
// object without a requestId gets one with null in its place.
TEST(CommandDispatch, PayloadsThatAreNotObjectsAreIgnoredAndMissingRequestIdIsNull) {
  PeerServer peer;
  Connected c(peer, "[]");
  c.take_logs();
  peer.emit("connector-command", Json::array({1, 2}));
  peer.emit("connector-command", "wled_state");
  peer.emit("connector-command", Json{{"action", "nada"}});
  // Payloads are judged in arrival order on one thread; the two unknown actions have no target,
  // so their results may come in either order.
  peer.emit("connector-command", Json{{"action", "nada"}, {"requestId", "marker"}});
  ASSERT_FALSE(peer.result_for("marker").empty());
  // The marker's result may be the first of the two, so the other is awaited as well; the size
  // check below reports a timeout.
  peer.wait_for_event("connector-result", 2, 10.0);
  auto results = peer.events_named("connector-result");
  ASSERT_EQ(results.size(), 2u);
  // Puts the result without an id first, whichever arrived first, so the checks below can use
  // fixed positions.
  if (results[0].payload["requestId"] == "marker") std::swap(results[0], results[1]);
  EXPECT_TRUE(results[0].payload["requestId"].is_null());
  EXPECT_EQ(results[0].payload["error"], "accion desconocida");
  // The second failure is the first one again a moment later: folded, not said twice.
  auto logs = c.take_logs();
  // Lines of the two commands may interleave. Sorting makes the order fixed, with "Fallo" ahead of
  // "Rx".
  std::sort(logs.begin(), logs.end());
  EXPECT_EQ(logs, (std::vector<std::string>{"Fallo nada: accion desconocida", "Rx nada device=-", "Rx nada device=-"}));
}

TEST(CommandDispatch, ListElementsThatAreNotObjectsNeverMatch) {
  HttpDevice device;
  device.server().Get("/json/info", [](const httplib::Request&, httplib::Response& res) { res.set_content(R"({"ver":"0.14"})", "application/json"); });
  PeerServer peer;
  // Only the fifth element is an object. The text "a" and the array holding "a" are there to tempt
  // a loose comparison with the device id "a".
  peer.route("/perifericos/api/devices", Json{{"devices", Json::array({1, "a", nullptr, Json::array({"a"}), Json{{"id", "a"}, {"url", device.url()}}})}});
  Connected c(peer, "[]");
  // The configured list is empty, so a size of 5 means the server's list has been adopted. It also
  // shows that the odd elements are kept, which leaves it to the lookup to pass over them.
  ASSERT_TRUE(wait_until([&] { return c.app->devices()->size() == 5; }, 10));
  peer.emit("connector-command", Json{{"action", "wled_get_info"}, {"deviceId", "a"}, {"requestId", "x"}});
  auto result = peer.result_for("x");
  ASSERT_FALSE(result.empty());
  EXPECT_EQ(result["data"], Json::parse(R"({"ver":"0.14"})"));
}

TEST(CommandDispatch, ASlowDeviceDoesNotDelayAnother) {
  HttpDevice slow, fast;
  Hold slow_reply;  // after the devices: frees the slow handler before its server waits for it
  slow.server().Get("/json/info", [wait = slow_reply.waiter()](const httplib::Request&, httplib::Response& res) {
    wait();
    res.set_content("{}", "application/json");
  });
  fast.server().Get("/json/info", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  PeerServer peer;
  Connected c(peer, R"([{"id":"slow","url":")" + slow.url() + R"("},{"id":"fast","url":")" + fast.url() + R"("}])");
  peer.emit("connector-command", Json{{"action", "wled_get_info"}, {"deviceId", "slow"}, {"requestId", "slow"}});
  // The slow request has to be inside its handler before the fast command is sent; otherwise a
  // fast result in first place would not show that it overtook a command in progress.
  ASSERT_TRUE(wait_until([&] { return slow_reply.arrived() == 1; }, 10));
  peer.emit("connector-command", Json{{"action", "wled_get_info"}, {"deviceId", "fast"}, {"requestId", "fast"}});
  // The slow device answers only once the fast one's result is in, or after the hold's bound
  // when the fast command waited behind it.
  EXPECT_FALSE(peer.result_for("fast", 10.0).empty());
  slow_reply.release();
  ASSERT_TRUE(peer.wait_for_event("connector-result", 2, 10.0));
  // Results are listed in order of arrival, so position 0 is the one that came back first.
  auto results = peer.events_named("connector-result");
  EXPECT_EQ(results[0].payload["requestId"], "fast");
  EXPECT_EQ(results[1].payload["requestId"], "slow");
}

TEST(CommandDispatch, ABurstOfAThousandCommandsGetsAThousandResults) {
  PeerServer peer;
  Connected c(peer, "[]");
  // burst adds a running number to the requestId, giving b-0 to b-999, so every command can be
  // told from the others.
  peer.burst(1000, Json{{"action", "nada"}, {"requestId", "b"}});
  ASSERT_TRUE(peer.wait_for_event("connector-result", 1000, 60.0));
  // Time for a stray second result to arrive: every result travels the same short way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto results = peer.events_named("connector-result");
  EXPECT_EQ(results.size(), 1000u);
  std::set<std::string> ids;
  for (const auto& r : results) ids.insert(r.payload["requestId"].get<std::string>());
  // A total of 1000 could still hide a lost result behind a doubled one; 1000 different ids rule
  // that out.
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_TRUE(ids.count("b-0") && ids.count("b-999"));
  EXPECT_TRUE(c.app->client().connected());
}

TEST(DeviceRefresh, RegistersAgainOnlyWhenConnected) {
  PeerServer peer;
  // The server offers n1 while the settings hold s1, so the first refresh finds a real change.
  peer.route("/perifericos/api/devices", Json{{"devices", Json::array({Json{{"id", "n1"}}})}});
  // Connected by hand, without the loops, so the refresh below is the only one.
  AppHarness connected(system_clock(), settings_for(peer, R"([{"id":"s1"}])"));
  // Connecting is enough to register, here with the list from the settings, since no refresh has
  // run yet.
  connected.app->client().connect(peer.url());
  ASSERT_TRUE(peer.wait_for_event("register-connector", 1, 10.0));
  connected.app->device_sync().refresh_once();
  // The second registration comes from the refresh alone: the list went from s1 to n1 while the
  // client was connected.
  ASSERT_TRUE(peer.wait_for_event("register-connector", 2, 10.0));
  auto registrations = peer.events_named("register-connector");
  EXPECT_EQ(registrations[0].payload["devices"], Json::parse(R"([{"id":"s1"}])"));
  EXPECT_EQ(registrations[1].payload["devices"], Json::parse(R"([{"id":"n1"}])"));
  EXPECT_EQ(registrations[1].payload["instanceId"], "T");
  auto logs = connected.take_logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Dispositivos actualizados: 1"), logs.end());

  // The same list again: no change, no registration.
  connected.app->device_sync().refresh_once();

  // A connector that is not connected adopts the list and tells nobody.
  AppHarness idle(system_clock(), settings_for(peer, "[]"));
  // The refresh needs only the server's url and no open session, so the list is adopted and logged
  // here too.
  idle.app->device_sync().refresh_once();
  EXPECT_EQ(idle.take_logs(), std::vector<std::string>{"Dispositivos actualizados: 1"});
  // The client sends in order: a registration from the refreshes above would be in before this.
  connected.app->client().emit("marker", Json::object());
  ASSERT_TRUE(peer.wait_for_event("marker", 1, 10.0));
  // Still two: one from connecting and one from the first refresh. The repeated refresh found the
  // same list and added none.
  EXPECT_EQ(peer.events_named("register-connector").size(), 2u);
}

TEST(CommandDispatch, CommandsToOneDeviceRunInArrivalOrder) {
  std::mutex mutex;
  // Filled by the device's handler threads under `mutex`. Both are declared before the device, so
  // they outlive the handlers that refer to them.
  std::vector<int> applied;
  HttpDevice device;
  device.server().Post("/json/state", [&](const httplib::Request& req, httplib::Response& res) {
    // The number also sets the pause: 1 waits 1919 microseconds (7919 % 3000) and 2 waits 838
    // (15838 % 3000), so run side by side, 2 would finish before 1.
    int seq = Json::parse(req.body)["seq"].get<int>();
    // Uneven service times: commands run in parallel would overtake each other here.
    std::this_thread::sleep_for(std::chrono::microseconds((seq * 7919) % 3000));
    // Taken after the pause: held during it, the lock would itself put overlapping requests in a
    // row and blur the order under test.
    std::lock_guard lock(mutex);
    applied.push_back(seq);
    res.set_content("{}", "application/json");
  });
  PeerServer peer;
  Connected c(peer, R"([{"id":"w","url":")" + device.url() + R"("}])");
  // 200 stays below the 256 commands that can wait for one device, so none is refused as busy and
  // all of them reach the handler.
  constexpr int N = 200;
  for (int i = 0; i < N; ++i)
    peer.emit("connector-command", Json{{"action", "wled_state"}, {"deviceId", "w"}, {"requestId", i}, {"state", {{"seq", i}}}});
  // A command's result follows the device's answer, so with N results in, `applied` is complete.
  ASSERT_TRUE(peer.wait_for_event("connector-result", N, 60.0));
  std::lock_guard lock(mutex);
  ASSERT_EQ(applied.size(), static_cast<std::size_t>(N));
  for (int i = 0; i < N; ++i) EXPECT_EQ(applied[i], i);
}

TEST(CommandDispatch, AFloodAtAStuckDeviceIsAnsweredBusyAndOtherDevicesGoOn) {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  HttpDevice stuck, other;
  stuck.server().Get("/json/info", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    // The predicate covers spurious wake-ups and also the queued requests that arrive after the
    // release, which pass straight through. The limit of 20 s lets the handler end even if a
    // failed ASSERT leaves the test before the release.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    res.set_content("{}", "application/json");
  });
  other.server().Get("/json/info", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  PeerServer peer;
  Connected c(peer, R"([{"id":"s","url":")" + stuck.url() + R"("},{"id":"o","url":")" + other.url() + R"("}])");
  // One command runs and holds the device; 256 wait behind it; the rest cannot be queued.
  constexpr int N = 300;
  peer.burst(N, Json{{"action", "wled_get_info"}, {"deviceId", "s"}, {"requestId", "s"}});
  // One running and 256 waiting make 257 commands held, so 300 - 257 = 43 are refused. While the
  // device is stuck, those refusals are the only results that can come.
  ASSERT_TRUE(wait_until([&] { return peer.events_named("connector-result").size() >= 43; }, 20));
  for (const auto& r : peer.events_named("connector-result")) {
    EXPECT_EQ(r.payload["ok"], false);
    EXPECT_EQ(r.payload["error"], "conector ocupado");
  }
  // Sent while the first device's queue is full: a bound shared by all devices would refuse this
  // command too.
  peer.emit("connector-command", Json{{"action", "wled_get_info"}, {"deviceId", "o"}, {"requestId", "other"}});
  auto answer = peer.result_for("other");
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer["ok"], true);
  {
    // Set under the mutex, so a handler that has just found the flag false cannot miss the
    // notification before it starts to wait.
    std::lock_guard lock(mutex);
    released = true;
  }
  cv.notify_all();
  // Every command gets exactly one result.
  ASSERT_TRUE(peer.wait_for_event("connector-result", N + 1, 60.0));
  std::set<std::string> ids;
  int busy = 0;
  for (const auto& r : peer.events_named("connector-result")) {
    ids.insert(r.payload["requestId"].get<std::string>());
    // The comparison adds 1 for a refusal and 0 for any other result.
    busy += r.payload["error"] == "conector ocupado";
  }
  // The 300 ids of the burst and "other" make 301, each answered under its own id.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(N + 1));
  EXPECT_EQ(busy, N - 257);
  auto logs = c.take_logs();
  // rfind with position 0 tests only the start of the line; the text after the prefix is left
  // open.
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) { return l.rfind("Conector ocupado: ", 0) == 0; }));
}

TEST(CommandDispatch, RepliesTooDeepOrTooLargeFailTheCommandNotTheProcess) {
  // 100,000 levels in 200,000 bytes: far smaller than `huge`, so this reply has to fail for its
  // depth and not for its size. Parsing it with one stack frame per level could exhaust the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // A flat and valid JSON text of 1,536,002 bytes, quotes included, so nothing but its size can
  // make it fail.
  const std::string huge = "\"" + std::string(1500 * 1024, 'x') + "\"";
  HttpDevice device;
  device.server().Get("/deep", [&](const httplib::Request&, httplib::Response& res) { res.set_content(deep, "application/json"); });
  // The same deep reply through a WLED action, which has to meet the same limit as the plain http
  // action.
  device.server().Get("/json/info", [&](const httplib::Request&, httplib::Response& res) { res.set_content(deep, "application/json"); });
  device.server().Get("/huge", [&](const httplib::Request&, httplib::Response& res) { res.set_content(huge, "application/json"); });
  PeerServer peer;
  Connected c(peer, R"([{"id":"w","url":")" + device.url() + R"("}])");
  struct Case {
    Json command;
    const char* error;
  } cases[] = {
      {{{"action", "http"}, {"url", device.url() + "/deep"}, {"requestId", "deep-http"}}, "JSON demasiado anidado"},
      {{{"action", "wled_get_info"}, {"deviceId", "w"}, {"requestId", "deep-info"}}, "JSON demasiado anidado"},
      {{{"action", "http"}, {"url", device.url() + "/huge"}, {"requestId", "huge"}}, "respuesta demasiado grande"},
  };
  for (const auto& k : cases) {
    peer.emit("connector-command", k.command);
    auto result = peer.result_for(k.command["requestId"]);
    ASSERT_FALSE(result.empty()) << k.command.dump();
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["error"], k.error);
  }
  // Three failed replies must cost only their own commands; the session with the server goes on.
  EXPECT_TRUE(c.app->client().connected());
}

TEST(CommandDispatch, AResultTooLargeForTheServerIsAnsweredWithAnError) {
  // 204,802 bytes: more than the 100,000 this server takes, yet well below the 1.5 MB reply
  // refused in the test above. The device's answer is accepted, and only sending it on is
  // impossible.
  const std::string big = "\"" + std::string(200 * 1024, 'x') + "\"";
  HttpDevice device;
  device.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "application/json"); });
  PeerOptions options;
  options.max_payload = 100000;
  PeerServer peer(options);
  Connected c(peer, "[]");
  c.take_logs();
  peer.emit("connector-command", Json{{"action", "http"}, {"url", device.url() + "/big"}, {"requestId", "big"}});
  auto result = peer.result_for("big");
  ASSERT_FALSE(result.empty());
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["error"], "resultado demasiado grande");
  // The data is left out of the replacement, which keeps it small enough to be sent under the same
  // requestId.
  EXPECT_TRUE(result["data"].is_null());
  auto logs = c.take_logs();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
    return l.rfind("Resultado demasiado grande para el servidor (requestId=big): ", 0) == 0;
  })) << ::testing::PrintToString(logs);
}

TEST(CommandDispatch, ABadPacketIsLoggedAndTheCommandsAroundItAreAnswered) {
  PeerServer peer;
  Connected c(peer, "[]");
  c.take_logs();
  // 300 levels are enough to pass the nesting limit for incoming packets; the text serves as the
  // requestId of the middle command below.
  std::string deep = std::string(300, '[') + std::string(300, ']');
  // "42" marks a Socket.IO event inside an Engine.IO message. The middle packet is too deep and is
  // dropped, while the last, with half a surrogate pair in its action, still has to be answered.
  // In these raw strings "\n" is the JSON escape, so the line break appears only once the packet
  // is parsed.
  peer.body({R"(42["connector-command",{"action":"nada","requestId":"before"}])",
             R"(42["connector-command",{"action":"zzz\nFAKE Estado: conectado","requestId":)" + deep + "}]",
             R"(42["connector-command",{"action":"nada\ud800","requestId":"after"}])"});
  // Three commands went out but two results are due, because a dropped packet gets no answer.
  ASSERT_TRUE(peer.wait_for_event("connector-result", 2, 10.0));
  EXPECT_EQ(peer.result_for("before")["error"], "accion desconocida");
  EXPECT_EQ(peer.result_for("after")["error"], "accion desconocida");
  auto logs = c.take_logs();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) { return l.rfind("Paquete descartado (", 0) == 0; }))
      << ::testing::PrintToString(logs);
  // The dropped command carried a line break in its action, which must not reach the log as one.
  for (const auto& l : logs) EXPECT_EQ(l.find('\n'), std::string::npos) << l;
  // connected() would also be true after a drop and a quick reconnection, so the number of
  // connections is checked as well.
  EXPECT_EQ(peer.connections(), 1);  // the session stayed
  EXPECT_TRUE(c.app->client().connected());
}

TEST(CommandDispatch, LongValuesFromTheServerAreCutInTheLog) {
  server::DeviceDirectory directory;
  std::vector<std::string> lines;
  std::mutex m;
  std::vector<Json> results;
  // Built directly, without an app or a server: results and log lines go to the two vectors, which
  // are declared earlier so that they outlive the callbacks referring to them.
  server::CommandDispatcher dispatcher(
      directory, {}, [&](const std::string&, const Json& r) { results.push_back(r); },
      [&](std::string line) {
        std::lock_guard lock(m);
        lines.push_back(std::move(line));
      },
      system_clock());
  const std::string mb(1 << 20, 'a');
  dispatcher._handle_command(Json{{"requestId", "r"}, {"action", mb}, {"deviceId", mb}});
  // The checks below read `lines` and `results` without the mutex, so they depend on shutdown
  // having ended the dispatcher's work.
  dispatcher.shutdown();
  ASSERT_EQ(lines.size(), 2u);
  // 1 << 20 is 1,048,576 bytes. The text is plain ASCII, so the cut falls exactly at 256 bytes
  // with no UTF-8 sequence to step back from.
  const std::string cut = std::string(velarix::LOG_VALUE_MAX_BYTES, 'a') + "... (1048576 bytes)";
  // Each value is cut by itself: two of 256 + 19 bytes and 11 bytes of fixed text make a line of
  // 561 bytes, so the device id is still visible after a huge action name.
  EXPECT_EQ(lines[0], "Rx " + cut + " device=" + cut);
  EXPECT_EQ(lines[1], "Fallo " + cut + " en " + cut + ": accion desconocida");
  EXPECT_EQ(results.size(), 1u);
}
