// WLED client: URL resolution, host extraction, colour forms and segment reading as tables;
// the four actions against a loopback device.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

#include "devices/device_address.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "devices/wled.hpp"
#include "util/json_rules.hpp"
#include "support/loopback.hpp"
#include "support/drivers.hpp"

using namespace velarix;
using namespace velarix::devices;
using velarix::test::error_of;
using velarix::test::DriversHarness;
using velarix::test::HttpDevice;

namespace {

// Folds success and failure into one string, so a table row can expect either an address or
// "error: " plus the exception's text. No expected address starts with that prefix, so the two
// cannot be confused.
std::string resolve_or_error(const Json* device, const Json& command) {
  try {
    return device_address(device, command).base_url();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

}  // namespace

TEST(WledUrl, ResolvesDeviceOrCommandUrl) {
  struct Case {
    const char* device;  // nullptr: no device
    const char* command;
    const char* want;
  } cases[] = {
      {R"({"url":"192.168.1.50/"})", "{}", "http://192.168.1.50"},
      {R"({"url":"HTTP://wled.local"})", "{}", "http://HTTP://wled.local"},
      {R"({"url":"https://wled.local///"})", "{}", "https://wled.local"},
      {R"({"url":"http://a"})", R"({"url":"http://b"})", "http://a"},
      {R"({"url":""})", R"({"url":"10.0.0.2"})", "http://10.0.0.2"},
      {R"({"url":null})", R"({"url":"10.0.0.2"})", "http://10.0.0.2"},
      {R"({"id":"x"})", R"({"url":"10.0.0.2"})", "http://10.0.0.2"},
      {nullptr, R"({"url":"wled-kitchen.local:8080/"})", "http://wled-kitchen.local:8080"},
      {R"({"url":"/"})", R"({"url":"10.0.0.2"})", "error: url vacia"},
      {nullptr, "{}", "error: url vacia"},
      {nullptr, R"({"url":""})", "error: url vacia"},
      {nullptr, R"("http://10.0.0.2")", "error: url vacia"},
      {R"({"url":5})", "{}", "error: url inválida"},
  };
  for (const auto& c : cases) {
    // A row without a device still needs a value here, but it is not used: the call below passes
    // nullptr instead.
    Json device = c.device ? Json::parse(c.device) : Json();
    EXPECT_EQ(resolve_or_error(c.device ? &device : nullptr, Json::parse(c.command)), c.want)
        << (c.device ? c.device : "-") << " " << c.command;
  }
}

// Every way a device is named comes to one address: a record and a command as the dispatcher,
// the actions and the effect actions see them, or a URL as the engines and the render loop keep
// it. The same text gives the same address both ways.
TEST(DeviceAddress, FromARecordACommandOrAStoredUrl) {
  // Rows whose base starts with "error: " leave host empty, and the loop does not compare it,
  // since no address exists to ask.
  struct Case {
    const char* device;  // nullptr: no device
    const char* command;
    const char* base;  // or "error: <text>"
    const char* host;
  } cases[] = {
      {nullptr, R"({"url":"192.168.1.50/"})", "http://192.168.1.50", "192.168.1.50"},
      {R"({"url":"WLED-Kitchen.local:8080//"})", R"({"url":"10.0.0.2"})", "http://WLED-Kitchen.local:8080", "wled-kitchen.local"},
      {R"({"url":"https://admin:pw@[fe80::1]:81/x/"})", "{}", "https://admin:pw@[fe80::1]:81/x", "fe80::1"},
      {R"({"url":"HTTPS://wled.local"})", "{}", "http://HTTPS://wled.local", "https"},
      {nullptr, R"({"url":"http://:4048"})", "http://:4048", ""},
      {R"({"url":0})", R"({"url":"10.0.0.2"})", "http://10.0.0.2", "10.0.0.2"},
      {R"({"url":"///"})", R"({"url":"10.0.0.2"})", "error: url vacia", ""},
      {nullptr, R"({"url":[]})", "error: url vacia", ""},
      {nullptr, R"(["http://10.0.0.2"])", "error: url vacia", ""},
      {R"({"url":true})", "{}", "error: url inválida", ""},
      {nullptr, R"({"url":{"host":"10.0.0.2"}})", "error: url inválida", ""},
  };
  for (const auto& c : cases) {
    Json device = c.device ? Json::parse(c.device) : Json();
    Json command = Json::parse(c.command);
    std::string label = std::string(c.device ? c.device : "-") + " " + c.command;
    std::string want = c.base;
    // rfind with position 0 matches only at the start, so this is a prefix test. Error rows must
    // leave the loop here, because the code below needs a command that can be indexed by "url",
    // and one of these rows has an array as its command.
    if (want.rfind("error: ", 0) == 0) {
      EXPECT_EQ("error: " + test::error_of([&] { device_address(c.device ? &device : nullptr, command); }), want) << label;
      continue;
    }
    DeviceAddress got = device_address(c.device ? &device : nullptr, command);
    EXPECT_EQ(got.base_url(), want) << label;
    EXPECT_EQ(got.host(), c.host) << label;
    const Json& chosen = c.device && !is_empty(device["url"]) ? device["url"] : command["url"];
    // The chosen text alone, passed to the string overload, must compare equal to the address that
    // came from the record and command.
    EXPECT_EQ(device_address(chosen.get<std::string>()), got) << label;
  }
  // The string overload has no second source to fall back on, so an empty text and a lone slash
  // end in the same error.
  EXPECT_EQ(test::error_of([] { device_address(""); }), "url vacia");
  EXPECT_EQ(test::error_of([] { device_address("/"); }), "url vacia");
  EXPECT_EQ(device_address("http://a.b/").base_url(), device_address("a.b").base_url());
}

TEST(WledUrl, HostAsAStandardUrlSplitFindsIt) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"http://192.168.1.50", "192.168.1.50"},
      {"http://WLED-Kitchen.local:80/json", "wled-kitchen.local"},
      {"https://user:pw@Host.Example:8080?x=1", "host.example"},
      {"http://[::1]:4048", "::1"},
      {"http://:4048", ""},
      {"http://", ""},
      {"http://HTTP://x", "http"},
      {"http://[::1", ""},
      {"wled.local", ""},
      {"wled.local:80", ""},
      {"//wled.local/x", "wled.local"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_of_url(c.url), c.host) << c.url;
}

// Array channels are cut to whole numbers and reduced to their low byte, not clamped: 300 gives
// 300 - 256 = 44 = 2c, -1 gives ff, 0.9 gives 00. Elements after the third are ignored, but a
// boolean or text among the channels makes the result null. Strings are trimmed, lose their
// leading # signs and must leave six characters; these are lowercased without a check that they
// are hex digits, so "zzzzzz" passes.
TEST(WledColor, NormalizeColor) {
  struct Case {
    const char* value;
    // Held as Json so that nullptr in a row stands for a JSON null result.
    Json want;
  } cases[] = {
      {"[255, 128, 0]", "#ff8000"},
      {"[300, -1, 0.9]", "#2cff00"},
      {"[256, -256, -0.9, 7]", "#000000"},
      {"[1e300, 18446744073709551615, -257]", "#00ffff"},
      {R"("FF8000")", "#ff8000"},
      {R"("  ##Ab12Cd ")", "#ab12cd"},
      {R"("zzzzzz")", "#zzzzzz"},
      {R"("#ff80")", nullptr},
      {R"("#ff80000")", nullptr},
      {"[255, 128]", nullptr},
      {R"([255, "128", 0])", nullptr},
      {"[true, 0, 0]", nullptr},
      {"null", nullptr},
      {"16744448", nullptr},
      {R"({"r":1})", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(_normalize_color(Json::parse(c.value)), c.want) << c.value;
}

// Stricter than _normalize_color: only strings are taken, and each pair must be two plain hex
// digits. A general number parser could accept "0x", "+f" or " f" as a pair, which the rows with
// those forms rule out. "#00ff7f" gives 0, 255 and 7 * 16 + 15 = 127.
TEST(WledColor, ParseHex) {
  struct Case {
    const char* value;
    Json want;
  } cases[] = {
      {R"("  #00ff7f ")", Json::array({0, 255, 127})},
      {R"("FFaa01")", Json::array({255, 170, 1})},
      {R"("###102030")", Json::array({16, 32, 48})},
      {R"("#0f0")", nullptr},
      {R"("#zz0000")", nullptr},
      {R"("#0x1234")", nullptr},
      {R"("#+f0000")", nullptr},
      {R"("# f0000")", nullptr},
      {R"("#ff00001")", nullptr},
      {"[0, 255, 127]", nullptr},
      {"null", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(_parse_hex(Json::parse(c.value)), c.want) << c.value;
}

// A missing id becomes the position in the list, so the third element gets 2, but an explicit null
// id stays null and yields the name "Segment None". An empty name is replaced like a missing one.
// Length does not go below zero (20 - 30 gives 0) and fractions are kept (20 - 10.5 = 9.5). The
// colour comes from the first entry of col; [1,2] is too short and gives null.
TEST(WledSegments, SummariesWithAndWithoutIdAndName) {
  Json state = Json::parse(R"({"on":true,"seg":[
    {"start":0,"stop":30,"n":"Barra","fx":9,"col":[[255,128,0],[0,0,0]],"on":false},
    {"id":3,"start":30,"stop":20,"col":["FF8000"]},
    {"n":"","start":null,"stop":60,"fx":0},
    {"id":null,"start":10.5,"stop":20,"col":[[1,2]]}
  ]})");
  Json want = Json::parse(R"([
    {"id":0,"name":"Barra","start":0,"stop":30,"length":30,"fx":9,"color":"#ff8000","on":false},
    {"id":3,"name":"Segment 3","start":30,"stop":20,"length":0,"fx":0,"color":"#ff8000","on":true},
    {"id":2,"name":"Segment 2","start":0,"stop":60,"length":60,"fx":0,"color":null,"on":true},
    {"id":null,"name":"Segment None","start":10.5,"stop":20,"length":9.5,"fx":0,"color":null,"on":true}
  ])");
  Json got = _map_segments(state);
  EXPECT_EQ(got, want);
  // Key order is part of the record the server receives.
  EXPECT_EQ(got[0].dump(), want[0].dump());

  // A state that is no object, or whose seg is no list, means no segments and is not an error.
  for (const char* no_list : {"{}", R"({"seg":{}})", R"({"seg":null})", "[1,2]", "null"})
    EXPECT_EQ(_map_segments(Json::parse(no_list)), Json::array()) << no_list;

  // Inside a real list a bad element is not skipped: it throws, and the caller gets no partial
  // result.
  EXPECT_NE(error_of([] { _map_segments(Json::parse(R"({"seg":[{"col":[]}]})")); }), "<no error>");
  EXPECT_EQ(error_of([] { _map_segments(Json::parse(R"({"seg":[5]})")); }), "segmento inválido");
  EXPECT_NE(error_of([] { _map_segments(Json::parse(R"({"seg":[{"start":"a","stop":4}]})")); }), "<no error>");
}

// Wanted and stored ids are compared as whole numbers, so "1" and 1.7 both find segment 1.
// Position counts only for a segment without an id, and the result then carries that position as
// its id.
TEST(WledSegments, FindSegmentByIdOrPosition) {
  Json by_position = Json::parse(R"({"seg":[{"start":0,"stop":10},{"start":10,"stop":20},{"start":20,"stop":30}]})");
  EXPECT_EQ(find_segment(by_position, 2), Json::parse(R"({"start":20,"stop":30,"id":2})"));
  EXPECT_EQ(find_segment(by_position, "1"), Json::parse(R"({"start":10,"stop":20,"id":1})"));
  EXPECT_EQ(find_segment(by_position, 1.7), Json::parse(R"({"start":10,"stop":20,"id":1})"));
  EXPECT_EQ(find_segment(by_position, 3), nullptr);

  Json with_ids = Json::parse(R"({"seg":[{"id":"4","start":0,"stop":10},{"id":7,"start":10,"stop":20}]})");
  // The stored id is the text "4"; the returned copy has it as an integer, which later comparisons
  // with numbers can rely on.
  Json found = find_segment(with_ids, 4);
  EXPECT_EQ(found, Json::parse(R"({"id":4,"start":0,"stop":10})"));
  EXPECT_TRUE(found["id"].is_number_integer());
  // The first segment sits at position 0 but has an id of its own, so its position does not match.
  EXPECT_EQ(find_segment(with_ids, 0), nullptr);
  // The state is not touched.
  EXPECT_EQ(with_ids["seg"][0]["id"], "4");

  EXPECT_EQ(find_segment(Json::parse(R"({"seg":"x"})"), 0), nullptr);
  EXPECT_EQ(find_segment(Json::array(), 0), nullptr);
  // An id that cannot be read as a number throws, whether it is the wanted one or one stored in
  // the list; null is kept for "not found".
  EXPECT_NE(error_of([&] { find_segment(by_position, "uno"); }), "<no error>");
  EXPECT_NE(error_of([] { find_segment(Json::parse(R"({"seg":[{"id":"x"}]})"), 0); }), "<no error>");
}

// What a drawing pass asks of a state: per segment its bounds, none, or the reason it has none.
TEST(WledSegments, LookupGivesBoundsNoneOrTheReasonPerSegment) {
  // The search goes in list order and stops at a match. Ids 0, 1, 2 and 4 are found before the
  // stray 5 is reached; id 3 matches none of them, runs into the 5 and reports it. A bad segment
  // therefore spoils only its own answer and those of ids still unmatched when it is reached. Id 4
  // has no start, which counts as 0, so its length is 30000.
  Json state = Json::parse(R"({"seg":[{"id":0,"start":0,"stop":10},{"id":1,"start":"a","stop":4},
    {"id":2,"start":20,"stop":10},{"id":4,"stop":30000},5]})");
  struct Case {
    std::int64_t id;
    std::optional<std::array<std::int64_t, 3>> bounds;  // start, stop, length
    std::string error;
  } cases[] = {
      {0, std::array<std::int64_t, 3>{0, 10, 10}, ""},
      {1, std::nullopt, "entero inválido: 'a'"},
      {2, std::array<std::int64_t, 3>{20, 10, 0}, ""},
      {4, std::nullopt, "segmento demasiado largo para DDP: 30000 LEDs"},
      {3, std::nullopt, "segmento inválido"},  // the element before it is no segment
  };
  // All ids go into one call, and the answers come back in the order asked, not in list order.
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) ids.push_back(c.id);
  std::vector<SegmentLookup> got = lookup_segments(state, ids);
  ASSERT_EQ(got.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(got[i].error, cases[i].error) << ids[i];
    // Fatal on a mismatch, because the comparison below dereferences the expected bounds whenever
    // the actual ones exist.
    ASSERT_EQ(got[i].bounds.has_value(), cases[i].bounds.has_value()) << ids[i];
    if (got[i].bounds) {
      EXPECT_EQ((std::array<std::int64_t, 3>{got[i].bounds->start, got[i].bounds->stop, got[i].bounds->length}),
                *cases[i].bounds)
          << ids[i];
    }
  }
  for (const char* no_list : {"{}", R"({"seg":{}})", "[1,2]"}) {
    got = lookup_segments(Json::parse(no_list), ids);
    // Neither bounds nor an error is the third outcome: there is no such segment, and nothing to
    // report about it.
    for (const auto& one : got) EXPECT_TRUE(!one.bounds && one.error.empty()) << no_list;
  }
}

// A loopback device with the JSON endpoints the actions use. The handlers read state_body,
// effects_body and effects_status when a request arrives, so a test sets them before the call that
// should see them, without registering a route again.
class WledDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    device.server().Get("/json/state", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(state_body, "application/json");
    });
    // Refuses each state it is sent, so a passing wled_state run proves that the reply's status is
    // not taken as a failure.
    device.server().Post("/json/state", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no", "text/plain");
    });
    device.server().Get("/json/info", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ver":"0.14.0","leds":{"count":120}})", "application/json");
    });
    device.server().Get("/json/effects", [this](const httplib::Request&, httplib::Response& res) {
      res.status = effects_status;
      res.set_content(effects_body, "application/json");
    });
  }
  // Addresses the device through the command alone, with no device record involved.
  Json command() const { return Json{{"url", device.url()}}; }

  HttpDevice device;
  DriversHarness h;
  std::string state_body = R"({"on":true,"seg":[{"id":0,"start":0,"stop":60,"n":"Tira","fx":0,"col":[[255,0,0]]}]})";
  std::string effects_body = R"(["Solid","Blink","Breathe"])";
  int effects_status = 200;
};

// A null state is still posted, but with an empty body and no Content-Type header, rather than as
// the JSON text "null".
TEST_F(WledDevice, StatePostIsSentAndAnyStatusCounts) {
  Json state = Json::parse(R"({"on":true,"seg":[{"id":1,"fx":9}]})");
  h.run("wled_state", {{"url", device.url()}, {"state", state}});
  h.run("wled_state", {{"url", device.url()}, {"state", nullptr}});
  auto seen = device.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/json/state");
  EXPECT_EQ(seen[0].body, R"({"on":true,"seg":[{"id":1,"fx":9}]})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_FALSE(seen[1].has_header("Content-Type"));
}

TEST_F(WledDevice, ReadsInfoAndStateThroughDeviceOrCommandUrl) {
  // The trailing slash must be dropped before the endpoint path is appended, or the request would
  // go to "//json/info" and miss the route.
  Json record = {{"id", "d1"}, {"url", device.url() + "/"}};
  EXPECT_EQ(h.run("wled_get_info", &record, Json::object()), Json::parse(R"({"ver":"0.14.0","leds":{"count":120}})"));
  EXPECT_EQ(h.run("wled_get_state", command()), Json::parse(state_body));

  state_body = "<html>no json</html>";
  // Only the start of the message is compared, leaving the column and the parser's details open.
  EXPECT_EQ(error_of([&] { h.run("wled_get_state", command()); }).rfind("JSON inválido (columna ", 0), 0u);
  EXPECT_EQ(error_of([&] { h.run("wled_get_state", Json::object()); }), "url vacia");
}

// Compares the dumped text, which fixes key order as well as values. An effect's id is its
// position in the device's list of names.
TEST_F(WledDevice, SegmentsWithEffects) {
  Json got = h.run("wled_segments", command());
  EXPECT_EQ(got.dump(), Json::parse(R"({
    "segments":[{"id":0,"name":"Tira","start":0,"stop":60,"length":60,"fx":0,"color":"#ff0000","on":true}],
    "effects":[{"id":0,"name":"Solid"},{"id":1,"name":"Blink"},{"id":2,"name":"Breathe"}]})").dump());
}

// Effect names are optional: a bad status, an unreadable body or JSON that is not a list gives an
// empty list, while the segments read before them are still returned.
TEST_F(WledDevice, EffectsFailuresLeaveAnEmptyList) {
  struct Case {
    int status;
    std::string body;
  } cases[] = {{404, "<html>404</html>"}, {200, ""}, {200, "null"}, {200, "[]"}, {200, R"({"0":"Solid"})"}, {200, R"("Solid")"}};
  for (const auto& c : cases) {
    effects_status = c.status;
    effects_body = c.body;
    Json got = h.run("wled_segments", command());
    EXPECT_EQ(got["effects"], Json::array()) << c.body;
    EXPECT_EQ(got["segments"].size(), 1u);
  }
}

TEST_F(WledDevice, EffectsEndpointUnreachable) {
  // A device that answers its state and is gone before the effect names are asked for: it
  // serves one request, stops listening, and only then sends the reply.
  int port = 0;
  test::sock::Socket listener = test::sock::listen_loopback(1, port);
  ASSERT_NE(listener, test::sock::INVALID);
  std::thread once([&] {
    test::sock::Socket conn = test::sock::accept(listener);
    // Closing the listener before replying fixes the order: the client cannot ask for effects
    // until it has the state, and by then the port no longer accepts connections.
    test::sock::close(listener);
    char buf[4096];
    test::sock::recv_some(conn, buf, sizeof buf);
    // "Connection: close" keeps the client from sending its second request over this same socket,
    // and the exact Content-Length lets it accept the state as complete.
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(state_body.size()) + "\r\n\r\n" + state_body;
    test::sock::send_some(conn, reply.data(), reply.size());
    test::sock::close(conn);
  });
  Json got = h.run("wled_segments", Json{{"url", "http://127.0.0.1:" + std::to_string(port)}});
  // The thread uses locals of this test and must be joined before it is destroyed, or the program
  // terminates.
  once.join();
  EXPECT_EQ(got["effects"], Json::array());
  EXPECT_EQ(got["segments"].size(), 1u);

  // Contrast with the case above: when the state itself cannot be fetched, the error reaches the
  // caller instead of becoming an empty list.
  Json cmd = {{"url", "http://127.0.0.1:" + std::to_string(test::closed_tcp_port())}};
  EXPECT_NE(error_of([&] { h.run("wled_segments", cmd); }), "<no error>");
}

// The first segment is sound, yet the second one's empty col makes the whole action fail, unlike a
// failure of the effect names.
TEST_F(WledDevice, EmptyColourListFailsTheWholeListing) {
  state_body = R"({"seg":[{"id":0,"start":0,"stop":10,"col":[[1,2,3]]},{"id":1,"start":10,"stop":20,"col":[]}]})";
  std::string error = error_of([&] { h.run("wled_segments", command()); });
  EXPECT_NE(error.find("out of range"), std::string::npos) << error;
}

TEST_F(WledDevice, RepeatedStateReadsShareOneConnection) {
  // The render loops read a device's state many times a second from one thread.
  net::close_connections_of_this_thread();
  const DeviceAddress address = device_address(device.url());
  // Calls the driver directly with a ready address. All 25 reads must reach the device, which
  // rules out a cached answer, while using a single connection.
  for (int i = 0; i < 25; ++i) ASSERT_EQ(h.drivers.wled_state(address)["on"], true);
  EXPECT_EQ(device.requests().size(), 25u);
  EXPECT_EQ(device.connections(), 1u);
}
