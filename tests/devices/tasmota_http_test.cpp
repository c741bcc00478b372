// Tasmota commands (normalisation and encoding as tables, then the call against a loopback
// device) and the generic `http` action.
#include <gtest/gtest.h>

#include "devices/tasmota.hpp"
#include "support/loopback.hpp"
#include "support/drivers.hpp"

using namespace velarix;
using namespace velarix::devices;
using velarix::test::error_of;
using velarix::test::DriversHarness;
using velarix::test::HttpDevice;

TEST(TasmotaCommand, Normalisation) {
  // Lines are trimmed, blank ones dropped, and two or more joined with "; " behind "Backlog ". The
  // prefix is left out when the text already starts with that word in any case followed by a
  // blank, so "Backlogger 1" and a lone "Backlog" line still get it. A single line keeps its inner
  // spacing. Trimming covers the no-break and ideographic spaces, and bytes that are not UTF-8
  // pass through unchanged.
  struct Case {
    Json cmnd;
    std::string want;
  } cases[] = {
      {"  Power On  ", "Power On"},
      {"Power   On", "Power   On"},
      {"Power On\n   \nDimmer 50", "Backlog Power On; Dimmer 50"},
      {"  Power On \n Dimmer 50\n", "Backlog Power On; Dimmer 50"},
      {"backlog Power On\nDimmer 50", "backlog Power On; Dimmer 50"},
      {"BackLog  Power On\nDimmer 50", "BackLog  Power On; Dimmer 50"},
      {"Backlogger 1\nDimmer 50", "Backlog Backlogger 1; Dimmer 50"},
      {"Backlog\nPower On", "Backlog Backlog; Power On"},
      {"Power On\r\n\r\n", "Power On"},
      {"\xC2\xA0Power On\xE3\x80\x80", "Power On"},
      {"A\x1F" "B", "A\x1F" "B"},
      {"\xFF\nX", "Backlog \xFF; X"},
      {nullptr, ""},
      {"", ""},
      {" \n\t\r ", ""},
      {false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_tasmota_command(c.cmnd), c.want) << c.cmnd;

  // Every line break splits; a unit separator (0x1F) is a blank but not a break.
  for (const char* brk : {"\n", "\r", "\r\n", "\v", "\f", "\x1C", "\x1D", "\x1E", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
    EXPECT_EQ(normalize_tasmota_command(std::string("Power On") + brk + "Dimmer 50"), "Backlog Power On; Dimmer 50")
        << Json(brk).dump();
  // The literal is split because a \x escape takes every hex digit after it, and the D of "Dimmer"
  // is one.
  EXPECT_EQ(normalize_tasmota_command("Power On\x1F" "Dimmer 50"), "Power On\x1F" "Dimmer 50");

  // Null and false count as an empty command, but a number is an error and is not turned into
  // text.
  EXPECT_THROW(normalize_tasmota_command(5), std::runtime_error);
}

// Letters, digits, '_', '.', '-', '~' and '/' stay; other bytes become '%' and two uppercase hex
// digits. A space is %20, not '+', and ñ, two bytes in UTF-8, becomes %C3%B1.
TEST(TasmotaCommand, PercentEncoding) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"Power On;Dimmer 50", "Power%20On%3BDimmer%2050"},
      {"Backlog Power On; Dimmer 50", "Backlog%20Power%20On%3B%20Dimmer%2050"},
      {"a_b.c-d~e/f09AZ", "a_b.c-d~e/f09AZ"},
      {"+&=?#%\"", "%2B%26%3D%3F%23%25%22"},
      {"\xC3\xB1\x01\x7F", "%C3%B1%01%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(tasmota_percent_encode(c.text), c.want) << c.text;
}

class TasmotaDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler reads `status` when a request arrives, so a test can change the device's answer
    // between calls.
    device.server().Get("/cm", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(R"({"POWER":"ON"})", "application/json");
    });
  }
  Json command() const { return Json{{"url", device.url()}}; }
  // The `tasmota_cmnd` action with this "cmnd" and "auth": its status, or the exception it fails with.
  long send_tasmota(Json command, Json cmnd, Json auth) {
    command["cmnd"] = std::move(cmnd);
    command["auth"] = std::move(auth);
    return h.run("tasmota_cmnd", command).at("status").get<long>();
  }
  HttpDevice device;
  DriversHarness h;
  int status = 200;
};

TEST_F(TasmotaDevice, SendsTheEncodedCommandAndLogs) {
  EXPECT_EQ(send_tasmota(command(), "  Power On;Dimmer 50  ", nullptr), 200);
  EXPECT_EQ(send_tasmota(command(), "Power On\n\nDimmer 50", nullptr), 200);
  auto seen = device.requests();
  // Stops the test if a request is missing, since both entries are indexed below.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/cm?cmnd=Power%20On%3BDimmer%2050");
  EXPECT_EQ(seen[1].target, "/cm?cmnd=Backlog%20Power%20On%3B%20Dimmer%2050");
  EXPECT_EQ(h.take_logs(), (std::vector<std::string>{"tasmota ok 200", "tasmota ok 200"}));
}

TEST_F(TasmotaDevice, BasicAuthOnlyWithAUserName) {
  // The header encodes "user:password". A missing or null password counts as empty but keeps the
  // colon, so "admin:" gives YWRtaW46. An `auth` that is plain text is ignored, not split at its
  // colon.
  struct Case {
    Json auth;
    std::string header;  // "" : none sent
  } cases[] = {
      {{{"username", "admin"}, {"password", "pw"}}, "Basic YWRtaW46cHc="},
      {{{"username", "admin"}}, "Basic YWRtaW46"},
      {{{"username", "admin"}, {"password", nullptr}}, "Basic YWRtaW46"},
      {{{"password", "pw"}}, ""},
      {{{"username", ""}, {"password", "pw"}}, ""},
      {nullptr, ""},
      {"admin:pw", ""},
  };
  for (const auto& c : cases) {
    // Forgets the earlier requests, so the one counted below belongs to this case.
    device.clear();
    send_tasmota(command(), "Power", c.auth);
    ASSERT_EQ(device.requests().size(), 1u);
    auto seen = device.requests()[0];
    // Presence is checked apart from the value, since an empty value alone would not tell a
    // missing header from an empty one.
    EXPECT_EQ(seen.has_header("Authorization"), !c.header.empty()) << c.auth;
    EXPECT_EQ(seen.header("Authorization"), c.header) << c.auth;
  }
}

TEST_F(TasmotaDevice, FailuresAndTheirOrder) {
  status = 401;
  EXPECT_EQ(error_of([&] { send_tasmota(command(), "Power", nullptr); }), "tasmota status 401");
  status = 200;
  EXPECT_EQ(error_of([&] { send_tasmota(command(), " \n ", nullptr); }), "cmnd vacio");
  // The URL is resolved before the command is looked at.
  EXPECT_EQ(error_of([&] { send_tasmota(Json::object(), "", nullptr); }), "url vacia");
  // Only the 401 call reached the device; the blank command and the missing URL failed before any
  // request.
  EXPECT_EQ(device.requests().size(), 1u);
  EXPECT_TRUE(h.take_logs().empty());  // only successes are logged

  Json unreachable = {{"url", "http://127.0.0.1:" + std::to_string(test::closed_tcp_port())}};
  // Only the fact of a failure is checked, not its wording.
  EXPECT_NE(error_of([&] { send_tasmota(unreachable, "Power", nullptr); }), "<no error>");
}

class HttpAction : public ::testing::Test {
 protected:
  void SetUp() override {
    // The four methods share one reply, so the tests judge the call by the request the device
    // recorded.
    auto echo = [](const httplib::Request&, httplib::Response& res) { res.set_content(R"({"ok":1})", "application/json"); };
    device.server().Get("/api", echo).Post("/api", echo).Put("/api", echo).Delete("/api", echo);
    device.server().Get("/html", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("<html><body>Internal error</body></html>", "text/html");
    });
    device.server().Get("/body", [this](const httplib::Request&, httplib::Response& res) {
      // Read at request time, like the body below, so one route serves every case of the reply
      // table.
      res.status = body_status;
      res.set_content(body, "application/json");
    });
  }
  Json command(Json extra) const {
    Json c = {{"url", device.url() + "/api"}};
    for (auto& [k, v] : extra.items()) c[k] = v;
    return c;
  }
  HttpDevice device;
  DriversHarness h;
  std::string body;
  int body_status = 200;
};

TEST_F(HttpAction, MethodAndBody) {
  // The method is matched in any case and sent in capitals. A body goes out when "json" is present
  // and not null, so "", 0 and false are sent as JSON text. Object keys keep their order: b stays
  // before a.
  struct Case {
    Json extra;
    std::string method;
    std::optional<std::string> body;
  } cases[] = {
      {Json::object(), "GET", std::nullopt},
      {{{"method", "post"}}, "POST", std::nullopt},
      {{{"method", "post"}, {"json", Json::object()}}, "POST", "{}"},
      {{{"method", "Put"}, {"json", Json::array()}}, "PUT", "[]"},
      {{{"method", "post"}, {"json", ""}}, "POST", R"("")"},
      {{{"method", "post"}, {"json", 0}}, "POST", "0"},
      {{{"method", "post"}, {"json", false}}, "POST", "false"},
      {{{"method", "post"}, {"json", nullptr}}, "POST", std::nullopt},
      {{{"method", "delete"}}, "DELETE", std::nullopt},
      {{{"method", "delete"}, {"json", {{"b", 1}, {"a", 2}}}}, "DELETE", R"({"b":1,"a":2})"},
  };
  for (const auto& c : cases) {
    device.clear();
    EXPECT_EQ(h.run("http", command(c.extra)), Json({{"ok", 1}})) << c.extra;
    ASSERT_EQ(device.requests().size(), 1u) << c.extra;
    auto seen = device.requests()[0];
    EXPECT_EQ(seen.method, c.method) << c.extra;
    EXPECT_EQ(seen.body, c.body.value_or("")) << c.extra;
    // An absent body and an empty one both read as "" on the line above; the Content-Type tells
    // whether a body was meant.
    EXPECT_EQ(seen.header("Content-Type"), c.body ? "application/json" : "") << c.extra;
  }
}

TEST_F(HttpAction, ReplyBecomesJsonOrStatus) {
  // An error status is not a failure of this action: a reply that is not JSON becomes an object
  // holding its status.
  EXPECT_EQ(h.run("http", Json{{"url", device.url() + "/html"}}), Json({{"status", 500}}));
  // A body that parses as JSON is returned as it is, scalars and null included, and the status is
  // then lost: the 404 gives just {"error":"x"}. An empty or broken body falls back to the status.
  struct Case {
    int status;
    std::string body;
    Json want;
  } cases[] = {
      {200, "[1,2]", Json::array({1, 2})},
      {200, "null", nullptr},
      {200, "42", 42},
      {200, R"("texto")", "texto"},
      {404, R"({"error":"x"})", {{"error", "x"}}},
      {200, "", {{"status", 200}}},
      {200, "{roto", {{"status", 200}}},
  };
  for (const auto& c : cases) {
    body_status = c.status;
    body = c.body;
    EXPECT_EQ(h.run("http", Json{{"url", device.url() + "/body"}}), c.want) << c.body;
  }
}

TEST_F(HttpAction, RefusedAndFailedCalls) {
  test::TempDir dir;
  // The file really exists, so the error must come from the refused scheme and not from a missing
  // file.
  dir.write("secreto.txt", "contenido-privado");
  std::string file_url = "file://" + (dir.path() / "secreto.txt").string();
  std::string error = error_of([&] { h.run("http", Json{{"url", file_url}}); });
  EXPECT_EQ(error, "esquema no permitido: file");

  struct Case {
    Json command;
    std::string error;
  } cases[] = {
      {Json::object(), "url vacia"},
      {{{"url", ""}}, "url vacia"},
      {{{"url", 5}}, "url inválida"},
      {{{"url", "127.0.0.1:" + std::to_string(device.port()) + "/api"}}, "url sin esquema http:// o https://"},
      {{{"url", "ftp://127.0.0.1:" + std::to_string(device.port()) + "/api"}}, "esquema no permitido: ftp"},
      {command({{"method", 5}}), "método http inválido"},
      {command({{"method", "GET /x HTTP/1.1\r\nHost: y\r\n\r\nGET"}}), "método http inválido"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { h.run("http", c.command); }), c.error) << c.command;
  // Several of these commands point at the live device, so the empty list shows that they are
  // refused before anything is sent.
  EXPECT_TRUE(device.requests().empty());

  Json unreachable = {{"url", "http://127.0.0.1:" + std::to_string(test::closed_tcp_port())}};
  // Nothing listens on this port, so the connection itself fails and the transport's error reaches
  // the caller, unlike an HTTP error status, which becomes a result.
  EXPECT_NE(error_of([&] { h.run("http", unreachable); }).find("Could"), std::string::npos);
}
