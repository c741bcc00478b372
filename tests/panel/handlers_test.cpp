// The rules that keep the page to its user, on plain requests: the Host header, the key, the
// POST rule, the headers every answer carries, and what the answers hold.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fake_source.hpp"
#include "panel/handlers.hpp"
#include "panel/view_json.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"
#include "util/path_text.hpp"

namespace velarix::panel {
namespace {

const std::string SECRET = "3f1c0a9e5b7d2468ace0f13579bdf02468ace13579bdf0246800112233445566";
constexpr int PORT = 28462;

HttpRequest request(const std::string& method, const std::string& path, HeaderList headers = {}) {
  HttpRequest r;
  r.method = method;
  r.path = path;
  r.headers = std::move(headers);
  return r;
}

// A request as the page makes it: its Host, and the key.
HttpRequest page(const std::string& method, const std::string& path) {
  return request(method, path, {{"Host", "127.0.0.1:28462"}, {PANEL_SECRET_HEADER, SECRET}});
}

HttpRequest post_json(const std::string& path, const std::string& body) {
  HttpRequest r = page("POST", path);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = body;
  return r;
}

class Handlers : public testing::Test {
 protected:
  void SetUp() override { test::fill_demo(source); }

  test::FakeSource source;
  LiveHub hub{2};
  PanelHandlers handlers{source, hub, SECRET, PORT};
};

TEST_F(Handlers, HostMustNameTheLoopbackPageWithItsPort) {
  struct Case {
    std::vector<std::string> hosts;  // the Host headers sent
    bool allowed;
  };
  const Case cases[] = {
      {{"127.0.0.1:28462"}, true},
      {{"localhost:28462"}, true},
      {{"LocalHost:28462"}, true},
      {{"[::1]:28462"}, true},
      {{}, false},                            // no Host at all
      {{"127.0.0.1"}, false},                 // no port: the browser always sends this one
      {{"localhost"}, false},
      {{"127.0.0.1:80"}, false},              // another port
      {{"127.0.0.1:284620"}, false},
      {{"127.0.0.1:2846"}, false},
      {{"evil.example:28462"}, false},        // a rebound name that resolves to 127.0.0.1
      {{"127.0.0.1.nip.io:28462"}, false},
      {{"localhost.:28462"}, false},
      {{"sub.localhost:28462"}, false},
      {{"127.0.0.2:28462"}, false},
      {{"user@127.0.0.1:28462"}, false},
      {{"[::1]"}, false},
      {{""}, false},
      {{"127.0.0.1:28462", "evil.example:28462"}, false},  // two Hosts: which one counts is ambiguous
      {{"127.0.0.1:28462", "127.0.0.1:28462"}, false},
  };
  for (const Case& c : cases) {
    for (const char* path : {"/", "/api/estado"}) {
      HttpRequest r = request("GET", path, {{PANEL_SECRET_HEADER, SECRET}});
      for (const std::string& host : c.hosts) r.headers.push_back({"Host", host});
      HttpResponse answer = handlers.handle(r);
      std::string label = (c.hosts.empty() ? std::string("(none)") : c.hosts[0]) + " " + path;
      if (c.allowed) {
        EXPECT_EQ(answer.status, 200) << label;
      } else {
        EXPECT_EQ(answer.status, 421) << label;
        EXPECT_EQ(answer.body.find("conexion"), std::string::npos) << label;  // nothing of the state
      }
    }
  }
}

TEST_F(Handlers, DataAndActionsNeedTheKeyInItsHeader) {
  struct Case {
    std::string name;
    HeaderList extra;
    std::string query_key;
    int status;
  };
  const Case cases[] = {
      {"no key", {}, "", 403},
      {"wrong key of the same length", {{PANEL_SECRET_HEADER, std::string(64, 'a')}}, "", 403},
      {"its first half", {{PANEL_SECRET_HEADER, SECRET.substr(0, 32)}}, "", 403},
      {"the key and more", {{PANEL_SECRET_HEADER, SECRET + "0"}}, "", 403},
      {"empty", {{PANEL_SECRET_HEADER, ""}}, "", 403},
      {"in upper case", {{PANEL_SECRET_HEADER, "3F1C0A9E5B7D2468ACE0F13579BDF02468ACE13579BDF0246800112233445566"}}, "", 403},
      {"twice, once wrong", {{PANEL_SECRET_HEADER, std::string(64, 'a')}, {PANEL_SECRET_HEADER, SECRET}}, "", 403},
      {"in the address only", {}, SECRET, 403},
      {"right", {{PANEL_SECRET_HEADER, SECRET}}, "", 200},
      {"right, header name in other case", {{"x-velarix-secret", SECRET}}, "", 200},
  };
  for (const Case& c : cases) {
    for (const char* path : {"/api/estado", "/api/dispositivos", "/api/actividad", "/api/juegos", "/api/registro",
                             "/api/tiras"}) {
      HttpRequest r = request("GET", path, {{"Host", "127.0.0.1:28462"}});
      r.headers.insert(r.headers.end(), c.extra.begin(), c.extra.end());
      if (!c.query_key.empty()) r.query.push_back({"clave", c.query_key});
      HttpResponse answer = handlers.handle(r);
      EXPECT_EQ(answer.status, c.status) << c.name << " " << path;
      if (c.status == 403) {
        EXPECT_EQ(answer.body, "{\"error\":\"Falta la clave del panel o no es la correcta\"}");
      }
    }
  }
  // The actions are refused before their body is even looked at.
  HttpRequest action = request("POST", "/api/dispositivos/probar", {{"Host", "127.0.0.1:28462"}, {"Content-Type", "application/json"}});
  action.body = "{\"clave\":\"http://192.168.1.50\"}";
  EXPECT_EQ(handlers.handle(action).status, 403);
  EXPECT_TRUE(source.probed().empty());
  // The page's own files are the same for everyone and hold no state: they load without it, and
  // the page then asks for the key.
  EXPECT_EQ(handlers.handle(request("GET", "/", {{"Host", "127.0.0.1:28462"}})).status, 200);
  EXPECT_EQ(handlers.handle(request("GET", "/panel.js", {{"Host", "localhost:28462"}})).status, 200);
}

TEST_F(Handlers, WhatChangesSomethingIsAPostOfJsonFromThePageItself) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    HeaderList extra;
    int status;
  };
  const Case cases[] = {
      {"GET of an action", "GET", "/api/servidor", {}, 405},
      {"form data", "POST", "/api/servidor", {{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
      {"plain text", "POST", "/api/servidor", {{"Content-Type", "text/plain"}}, 415},
      {"no type", "POST", "/api/servidor", {}, 415},
      {"JSON from another origin", "POST", "/api/servidor",
       {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}}, 403},
      {"JSON from the page's address on another port", "POST", "/api/servidor",
       {{"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1:8080"}}, 403},
      {"JSON from an opaque origin", "POST", "/api/servidor",
       {{"Content-Type", "application/json"}, {"Origin", "null"}}, 403},
      {"JSON a cross-site fetch", "POST", "/api/servidor",
       {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"POST of a read", "POST", "/api/estado", {{"Content-Type", "application/json"}}, 405},
      {"PUT", "PUT", "/api/servidor", {{"Content-Type", "application/json"}}, 405},
      {"DELETE", "DELETE", "/api/estado", {}, 405},
      {"POST of the page", "POST", "/", {{"Content-Type", "application/json"}}, 405},
      {"JSON from the page", "POST", "/api/servidor",
       {{"Content-Type", "application/json; charset=utf-8"}, {"Origin", "http://localhost:28462"},
        {"Sec-Fetch-Site", "same-origin"}}, 200},
  };
  for (const Case& c : cases) {
    HttpRequest r = page(c.method, c.path);
    r.headers.insert(r.headers.end(), c.extra.begin(), c.extra.end());
    r.body = "{\"url\":\"http://192.168.1.10:3000\",\"instancia\":\"sala-2\"}";
    HttpResponse answer = handlers.handle(r);
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.status == 405) {
      EXPECT_TRUE(answer.header("Allow")) << c.name;
    }
  }
  // Only the one good request reached the source, with its two values as they came.
  ASSERT_EQ(source.servers().size(), 1u);
  EXPECT_EQ(source.servers()[0], std::make_pair(std::string("http://192.168.1.10:3000"), std::string("sala-2")));
}

TEST_F(Handlers, ActionsPassTheirValuesAndAnswerWithTheSourcesResult) {
  source.set_result({false, "Escriba una URL http:// o https:// (por ejemplo http://192.168.1.10:3000)"});
  HttpResponse answer = handlers.handle(post_json("/api/servidor", R"({"url":"ftp://x","instancia":""})"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body,
            R"j({"ok":false,"texto":"Escriba una URL http:// o https:// (por ejemplo http://192.168.1.10:3000)"})j");
  ASSERT_EQ(source.servers().size(), 1u);
  EXPECT_EQ(source.servers()[0].first, "ftp://x");

  source.set_result({true, "Parpadeó en blanco"});
  EXPECT_EQ(handlers.handle(post_json("/api/dispositivos/probar", R"({"clave":"http://192.168.1.50"})")).body,
            R"({"ok":true,"texto":"Parpadeó en blanco"})");
  EXPECT_EQ(handlers.handle(post_json("/api/dispositivos/leer", R"({"clave":"http://192.168.1.51"})")).status, 200);
  EXPECT_EQ(source.probed(), std::vector<std::string>{"http://192.168.1.50"});
  EXPECT_EQ(source.read(), std::vector<std::string>{"http://192.168.1.51"});

  // What is not a small object of texts never reaches the source.
  const std::pair<const char*, std::string> bad[] = {
      {"/api/servidor", "not json"},
      {"/api/servidor", "[]"},
      {"/api/servidor", R"({"url":"http://a"})"},
      {"/api/servidor", R"({"url":5,"instancia":""})"},
      {"/api/servidor", R"({"url":")" + std::string(PANEL_MAX_URL_BYTES + 1, 'a') + R"(","instancia":""})"},
      {"/api/servidor", R"({"url":"http://a","instancia":")" + std::string(PANEL_MAX_INSTANCE_BYTES + 1, 'a') + "\"}"},
      {"/api/dispositivos/probar", R"({"clave":{"a":[[[[[1]]]]]}})"},
      {"/api/dispositivos/probar", R"({"key":"http://192.168.1.50"})"},
  };
  for (const auto& [path, body] : bad) EXPECT_EQ(handlers.handle(post_json(path, body)).status, 400) << body.substr(0, 60);
  EXPECT_EQ(source.servers().size(), 1u);
  EXPECT_EQ(source.probed().size(), 1u);
}

// A device call can take seconds; a page that keeps clicking cannot tie up every server thread.
TEST_F(Handlers, ActionsRunAFewAtATime) {
  class SlowSource : public test::FakeSource {
   public:
    test::Hold hold;
    ActionResult probe_device(const std::string& key) override {
      hold.waiter()();
      return test::FakeSource::probe_device(key);
    }
  } slow;
  PanelHandlers one_at_a_time(slow, hub, SECRET, PORT, 1);
  std::thread first([&] { one_at_a_time.handle(post_json("/api/dispositivos/probar", R"({"clave":"a"})")); });
  ASSERT_TRUE(test::wait_until([&] { return slow.hold.arrived() == 1; }, 10));
  HttpResponse second = one_at_a_time.handle(post_json("/api/dispositivos/probar", R"({"clave":"b"})"));
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.body, R"({"error":"Hay otra acción en curso; inténtelo de nuevo en un momento"})");
  slow.hold.release();
  first.join();
  EXPECT_EQ(one_at_a_time.handle(post_json("/api/dispositivos/probar", R"({"clave":"c"})")).status, 200);
  EXPECT_EQ(slow.probed(), (std::vector<std::string>{"a", "c"}));
}

TEST_F(Handlers, EveryAnswerCarriesTheSecurityHeadersAndNoCorsHeader) {
  std::vector<HttpRequest> requests = {
      page("GET", "/"),
      page("GET", "/panel.js"),
      page("GET", "/api/estado"),
      page("GET", "/api/nada"),
      page("GET", "/../etc/passwd"),
      request("GET", "/api/estado", {{"Host", "evil.example:28462"}}),
      request("GET", "/api/estado", {{"Host", "127.0.0.1:28462"}, {"Origin", "http://evil.example"}}),
      post_json("/api/servidor", "{}"),
      page("OPTIONS", "/api/servidor"),
  };
  requests.back().headers.push_back({"Origin", "http://evil.example"});
  requests.back().headers.push_back({"Access-Control-Request-Method", "POST"});
  for (const HttpRequest& r : requests) {
    HttpResponse answer = handlers.handle(r);
    std::string label = r.method + " " + r.path;
    std::optional<std::string> csp = answer.header("Content-Security-Policy");
    ASSERT_TRUE(csp) << label;
    EXPECT_NE(csp->find("default-src 'none'"), std::string::npos) << label;
    EXPECT_NE(csp->find("script-src 'self'"), std::string::npos) << label;
    EXPECT_NE(csp->find("frame-ancestors 'none'"), std::string::npos) << label;
    EXPECT_EQ(csp->find("unsafe"), std::string::npos) << label;
    EXPECT_EQ(answer.header("Referrer-Policy"), "no-referrer") << label;
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff") << label;
    EXPECT_EQ(answer.header("Cache-Control"), "no-store") << label;
    for (const auto& [name, value] : answer.headers)
      EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << label << ": " << name;
  }
}

TEST_F(Handlers, TheKeyIsNeverEchoed) {
  std::vector<HttpRequest> requests;
  for (const char* path : {"/", "/api/estado", "/api/dispositivos", "/api/registro", "/api/actividad", "/api/tiras",
                           "/api/nada"})
    requests.push_back(page("GET", path));
  requests.push_back(request("GET", "/api/estado", {{"Host", "127.0.0.1:28462"}, {PANEL_SECRET_HEADER, SECRET + "0"}}));
  requests.push_back(request("GET", "/api/estado", {{"Host", "evil.example:28462"}, {PANEL_SECRET_HEADER, SECRET}}));
  requests.push_back(page("GET", "/api/" + SECRET));
  requests.push_back(post_json("/api/servidor", R"({"url":")" + SECRET + R"(","instancia":"x"})"));
  requests.push_back(post_json("/api/servidor", "{" + SECRET));
  HttpRequest in_query = page("GET", "/api/registro");
  in_query.query.push_back({"desde", SECRET});
  requests.push_back(in_query);
  source.set_result({false, "no"});
  for (const HttpRequest& r : requests) {
    HttpResponse answer = handlers.handle(r);
    EXPECT_EQ(answer.body.find(SECRET), std::string::npos) << r.path;
    for (const auto& [name, value] : answer.headers) EXPECT_EQ(value.find(SECRET), std::string::npos) << r.path;
  }
}

TEST_F(Handlers, TheAnswersShowWhatTheSourceGives) {
  Json status = Json::parse(handlers.handle(page("GET", "/api/estado")).body);
  // The server's address as the source masked it, nothing added or taken.
  EXPECT_EQ(status["servidor"], "https://sala:***@servidor.local:3000");
  EXPECT_EQ(status["conexion"], "conectado");
  EXPECT_EQ(status["latencia_ms"], 12.5);
  EXPECT_EQ(status["en_marcha_s"], 12307);
  EXPECT_EQ(status["eventos_perdidos"], 0);

  Json devices = Json::parse(handlers.handle(page("GET", "/api/dispositivos")).body);
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[1]["id"], "barra-bar");
  EXPECT_EQ(devices[1]["responde"], false);
  EXPECT_EQ(devices[1]["error"], "No contesta: tiempo de espera agotado (3 s)");
  EXPECT_EQ(devices[1]["ida_y_vuelta_ms"], nullptr);
  EXPECT_EQ(devices[0]["segmentos"][0]["nombre"], "Arcoíris");
  EXPECT_EQ(devices[2]["segmentos"][0]["juego"], "taptap");

  Json activity = Json::parse(handlers.handle(page("GET", "/api/actividad")).body);
  ASSERT_EQ(activity.size(), 4u);
  EXPECT_EQ(activity[2]["ok"], false);
  EXPECT_EQ(activity[2]["error"], "No contesta: tiempo de espera agotado (3 s)");
  HttpRequest newer = page("GET", "/api/actividad");
  newer.query.push_back({"desde", "3"});
  EXPECT_EQ(Json::parse(handlers.handle(newer).body).size(), 1u);

  // A frame as base64 of its bytes.
  source.frames.store("k", 2, std::vector<std::uint8_t>{255, 0, 128, 1, 2, 3});
  Json strips = Json::parse(handlers.handle(page("GET", "/api/tiras")).body);
  EXPECT_EQ(strips.back(), (Json{{"clave", "k"}, {"segmento", 2}, {"v", strips.back()["v"]}, {"rgb", "/wCAAQID"}}));
}

TEST_F(Handlers, TextsFromOutsideCannotBreakOrSwellAnAnswer) {
  source.log.push({0, std::string("bytes \xff\xfe sueltos")});
  source.activity.push({0, 0, "wled_state", "d", 1, false, std::string(100000, 'e')});
  HttpResponse log = handlers.handle(page("GET", "/api/registro"));
  ASSERT_EQ(log.status, 200);
  EXPECT_EQ(Json::parse(log.body).back()["texto"], "bytes \xEF\xBF\xBD\xEF\xBF\xBD sueltos");
  HttpResponse activity = handlers.handle(page("GET", "/api/actividad"));
  std::string error = Json::parse(activity.body).back()["error"];
  EXPECT_LT(error.size(), PANEL_TEXT_MAX_BYTES + 64);
  EXPECT_NE(error.find("(100000 bytes)"), std::string::npos);
}

TEST_F(Handlers, TheLogFileDownloadsAsItIsOnDisk) {
  test::TempDir dir;
  dir.write("connector.log", "2026-03-14 18:05:09 Línea uno\n2026-03-14 18:05:10 Línea dos\n");
  PanelStatus s = source.status();
  s.log_file = path_text(dir.path() / "connector.log");
  source.set_status(s);
  HttpResponse file = handlers.handle(page("GET", "/api/registro/archivo"));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "2026-03-14 18:05:09 Línea uno\n2026-03-14 18:05:10 Línea dos\n");
  EXPECT_EQ(file.header("Content-Disposition"), "attachment; filename=\"connector.log\"");

  s.log_file = path_text(dir.path());  // a folder is not a log
  source.set_status(s);
  EXPECT_EQ(handlers.handle(page("GET", "/api/registro/archivo")).status, 500);
  s.log_file = "";
  source.set_status(s);
  EXPECT_EQ(handlers.handle(page("GET", "/api/registro/archivo")).status, 404);
}

TEST_F(Handlers, ABodyIsRefusedBeforeItIsReadWhenTooLargeOrOfUnsaidLength) {
  struct Case {
    HeaderList headers;
    int status;  // 0: goes on to be read
  };
  const Case cases[] = {
      {{}, 0},
      {{{"Content-Length", "0"}}, 0},
      {{{"Content-Length", "16384"}}, 0},
      {{{"Content-Length", "16385"}}, 413},
      {{{"Content-Length", "99999999999999999999999"}}, 413},
      {{{"Transfer-Encoding", "chunked"}}, 411},
      {{{"Transfer-Encoding", "gzip, chunked"}, {"Content-Length", "10"}}, 411},
      {{{"Content-Length", "10"}, {"Content-Length", "20"}}, 400},
      {{{"Content-Length", "-1"}}, 400},
      {{{"Content-Length", "1e3"}}, 400},
      {{{"Content-Length", ""}}, 400},
  };
  for (const Case& c : cases) {
    HttpRequest r = page("POST", "/api/servidor");
    r.headers.insert(r.headers.end(), c.headers.begin(), c.headers.end());
    std::optional<HttpResponse> refusal = handlers.before_body(r, PANEL_MAX_REQUEST_BYTES);
    std::string label = c.headers.empty() ? "(none)" : c.headers[0].first + ": " + c.headers[0].second;
    if (c.status == 0) {
      EXPECT_FALSE(refusal) << label;
    } else {
      ASSERT_TRUE(refusal) << label;
      EXPECT_EQ(refusal->status, c.status) << label;
      EXPECT_TRUE(refusal->header("Content-Security-Policy")) << label;
    }
  }
}

TEST_F(Handlers, LiveStreamsAreBounded) {
  HttpResponse first = handlers.handle(page("GET", "/api/eventos"));
  HttpResponse second = handlers.handle(page("GET", "/api/eventos"));
  ASSERT_TRUE(first.stream && second.stream);
  EXPECT_EQ(first.content_type, "text/event-stream");
  HttpResponse third = handlers.handle(page("GET", "/api/eventos"));
  EXPECT_EQ(third.status, 503);
  EXPECT_FALSE(third.stream);
  hub.unsubscribe(first.stream);
  EXPECT_TRUE(handlers.handle(page("GET", "/api/eventos")).stream);
}

TEST_F(Handlers, ThePageFilesAreServedWithTheirTypes) {
  HttpResponse index = handlers.handle(page("GET", "/"));
  EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("<title>Velarix · Panel del conector</title>"), std::string::npos);
  EXPECT_EQ(handlers.handle(page("GET", "/panel.js")).content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(handlers.handle(page("GET", "/panel.css")).content_type, "text/css; charset=utf-8");
  EXPECT_EQ(handlers.handle(page("HEAD", "/favicon.svg")).content_type, "image/svg+xml");
  for (const char* path : {"/index", "/panel.js/", "//panel.js", "/page/panel.js", "panel.js", "/.."})
    EXPECT_EQ(handlers.handle(page("GET", path)).status, 404) << path;
}

}  // namespace
}  // namespace velarix::panel
