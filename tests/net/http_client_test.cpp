// The HTTP wrapper against a real loopback server: connection reuse, the schemes it refuses
// before touching anything, methods and bodies, authentication, time-outs and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "net/http_client.hpp"
#include "net/http_rules.hpp"
#include "net/url.hpp"
#include "support/loopback.hpp"
#include "support/sockets.hpp"
#include "util/stop_event.hpp"

using namespace velarix;
using velarix::test::HttpDevice;
using velarix::test::Hold;
using velarix::test::wait_until;

namespace {

std::string error_of(const net::Request& request) {
  try {
    net::perform(request);
  } catch (const net::Error& e) {
    return e.what();
  }
  return "<no error>";
}

net::Request request_to(std::string url, std::string method = "GET") {
  net::Request r;
  r.url = std::move(url);
  r.method = std::move(method);
  r.timeout_sec = 3;
  return r;
}

}  // namespace

TEST(HttpClient, OneThreadReusesOneConnectionForRepeatedCalls) {
  HttpDevice device;
  device.server().Get("/json/state", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"on":true})", "application/json");
  });
  long before = net::connections_opened_by_this_thread();
  for (int i = 0; i < 20; ++i) {
    auto reply = net::get(device.url() + "/json/state", 3);
    ASSERT_EQ(reply.status, 200);
    ASSERT_EQ(reply.body, R"({"on":true})");
  }
  EXPECT_EQ(device.requests().size(), 20u);
  EXPECT_EQ(device.connections(), 1u);
  EXPECT_EQ(net::connections_opened_by_this_thread() - before, 1);

  // Dropping the thread's connections makes the next call connect anew.
  net::close_connections_of_this_thread();
  net::get(device.url() + "/json/state", 3);
  EXPECT_EQ(device.connections(), 2u);
}

TEST(HttpClient, StatusAndBodyComeBackWhateverTheStatus) {
  HttpDevice device;
  device.server().Get("/boom", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("<html>fallo</html>", "text/html");
  });
  auto reply = net::get(device.url() + "/boom", 3);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "<html>fallo</html>");
}

TEST(HttpClient, RefusesEveryOtherSchemeBeforeTouchingAnything) {
  HttpDevice device;
  const std::string hostport = "127.0.0.1:" + std::to_string(device.port());
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"ftp://" + hostport + "/x", "esquema no permitido: ftp"},
      {"gopher://" + hostport + "/x", "esquema no permitido: gopher"},
      {"dict://" + hostport + "/x", "esquema no permitido: dict"},
      {"FILE:///etc/hostname", "esquema no permitido: FILE"},
      {"ftp://user:hunter22@" + hostport + "/x", "esquema no permitido: ftp"},
      {hostport + "/json/state", "url sin esquema http:// o https://"},
      {"", "url sin esquema http:// o https://"},
      {" http://" + hostport + "/", "url sin esquema http:// o https://"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(request_to(c.url)), c.error) << c.url;
  EXPECT_EQ(device.connections(), 0u);
}

TEST(HttpClient, RedirectsStayOnHttpAndAreBounded) {
  HttpDevice device;
  device.server().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd");
  });
  device.server().Get("/to-ftp", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1:" + std::to_string(device.port()) + "/x");
  });
  device.server().Get("/hop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final"); });
  device.server().Get("/final", [](const httplib::Request&, httplib::Response& res) { res.set_content("llegado", "text/plain"); });
  device.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });

  EXPECT_NE(error_of(request_to(device.url() + "/to-file")), "<no error>");
  EXPECT_NE(error_of(request_to(device.url() + "/to-ftp")), "<no error>");
  EXPECT_NE(error_of(request_to(device.url() + "/loop")), "<no error>");
  auto hops = [&] {
    int n = 0;
    for (const auto& r : device.requests()) n += r.path == "/loop";
    return n;
  };
  EXPECT_EQ(hops(), 6);  // the first call and five redirects

  auto reply = net::get(device.url() + "/hop", 3);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "llegado");
}

TEST(HttpClient, MethodsAndBodies) {
  HttpDevice device;
  auto echo = [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.method, "text/plain"); };
  device.server().Get("/m", echo).Post("/m", echo).Put("/m", echo).Patch("/m", echo).Delete("/m", echo).Options("/m", echo);

  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string want_method;
  } cases[] = {
      {"get", std::nullopt, "GET"},     {"post", std::nullopt, "POST"},        {"Put", std::string("{}"), "PUT"},
      {"PATCH", std::string("[1]"), "PATCH"}, {"delete", std::nullopt, "DELETE"}, {"OPTIONS", std::nullopt, "OPTIONS"},
      {"post", std::string(""), "POST"},
  };
  for (const auto& c : cases) {
    device.clear();
    auto r = request_to(device.url() + "/m", c.method);
    if (c.body) {
      r.body = *c.body;
      r.content_type = "application/json";
    }
    auto reply = net::perform(r);
    ASSERT_EQ(device.requests().size(), 1u) << c.method;
    auto seen = device.requests()[0];
    EXPECT_EQ(seen.method, c.want_method);
    EXPECT_EQ(reply.body, c.want_method);
    EXPECT_EQ(seen.body, c.body.value_or(""));
    EXPECT_EQ(seen.header("Content-Type"), c.body ? "application/json" : "") << c.method;
  }

  device.clear();
  net::post_json(device.url() + "/m", Json{{"on", true}, {"bri", 128}}, 3);
  ASSERT_EQ(device.requests().size(), 1u);
  EXPECT_EQ(device.requests()[0].body, R"({"on":true,"bri":128})");
  EXPECT_EQ(device.requests()[0].header("Content-Type"), "application/json");

  device.clear();
  auto head = net::perform(request_to(device.url() + "/m", "head"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST(HttpClient, MethodThatIsNotATokenIsRefusedUnsent) {
  HttpDevice device;
  for (std::string method : {"", "GET /x HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET", "PO ST", "GET\n"})
    EXPECT_EQ(error_of(request_to(device.url() + "/", method)), "método http inválido") << method;
  EXPECT_EQ(device.connections(), 0u);
}

TEST(HttpClient, BasicAuthentication) {
  HttpDevice device;
  device.server().Get("/cm", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  auto r = request_to(device.url() + "/cm");
  r.auth = net::BasicAuth{"admin", "clave secreta"};
  net::perform(r);
  r.auth.reset();
  net::perform(r);
  auto seen = device.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Basic YWRtaW46Y2xhdmUgc2VjcmV0YQ==");
  EXPECT_FALSE(seen[1].has_header("Authorization"));
}

TEST(HttpClient, CredentialsNeverAppearInErrors) {
  const std::string closed = "127.0.0.1:" + std::to_string(test::closed_tcp_port());
  auto with_url_creds = request_to("http://operador:hunter22@" + closed + "/");
  auto with_auth = request_to("http://" + closed + "/");
  with_auth.auth = net::BasicAuth{"operador", "hunter22"};
  auto unresolvable = request_to("http://operador:hunter22@no-such-host.invalid/");
  for (const auto& r : {with_url_creds, with_auth, unresolvable}) {
    std::string error = error_of(r);
    EXPECT_NE(error, "<no error>");
    EXPECT_EQ(error.find("hunter22"), std::string::npos) << error;
    EXPECT_EQ(error.find("operador"), std::string::npos) << error;
  }
}

TEST(HttpClient, AFailureIsSaidOnceAndTheSameFailureReadsTheSameEachTime) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_tcp_port()) + "/";
  const std::string first = error_of(request_to(closed));
  EXPECT_EQ(first.rfind("Couldn't connect to server: ", 0), 0u) << first;
  EXPECT_EQ(first.find("Couldn't connect to server", 1), std::string::npos) << first;
  EXPECT_EQ(first.find(" ms"), std::string::npos) << first;
  EXPECT_EQ(error_of(request_to(closed)), first);

  struct Case {
    const char* summary;
    const char* detail;
    const char* want;
  };
  const Case cases[] = {
      {"Couldn't connect to server", "Failed to connect to h port 3000 after 12 ms: Couldn't connect to server",
       "Couldn't connect to server: Failed to connect to h port 3000"},
      {"Couldn't connect to server", "Failed to connect to h port 3000 after 0 ms: Connection refused",
       "Couldn't connect to server: Failed to connect to h port 3000: Connection refused"},
      {"Couldn't resolve host name", "Could not resolve host: h", "Couldn't resolve host name: Could not resolve host: h"},
      {"Timeout was reached", "Operation timed out after 3001 milliseconds with 0 bytes received",
       "Timeout was reached: Operation timed out after 3001 milliseconds with 0 bytes received"},
      {"Failure when receiving data from the peer", "", "Failure when receiving data from the peer"},
      {"Send failure", "Send failure", "Send failure"},
      {"X", "came after 5 msgs", "X: came after 5 msgs"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::failure_text(c.summary, c.detail), c.want) << c.detail;
}

TEST(HttpClient, TimeOutCancelAndSizeBound) {
  HttpDevice device;
  Hold slow_reply;  // after the device: frees its handler before the server waits for it
  device.server().Get("/slow", [wait = slow_reply.waiter()](const httplib::Request&, httplib::Response& res) {
    wait();
    res.set_content("tarde", "text/plain");
  });
  device.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'x'), "text/plain");
  });

  auto t0 = std::chrono::steady_clock::now();
  auto slow = request_to(device.url() + "/slow");
  slow.timeout_sec = 0.3;
  EXPECT_NE(error_of(slow).find("Timeout"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));

  StopEvent stop;
  slow.timeout_sec = 5;
  slow.cancel = &stop;
  auto pending = std::async(std::launch::async, [&] { return error_of(slow); });
  ASSERT_TRUE(wait_until([&] { return slow_reply.arrived() == 2; }, 10));  // under way
  stop.set();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(pending.get(), "petición cancelada");

  // Already set: the call fails without a request.
  std::size_t seen_before = device.requests().size();
  EXPECT_EQ(error_of(slow), "petición cancelada");
  EXPECT_EQ(device.requests().size(), seen_before);

  auto big = request_to(device.url() + "/big");
  big.max_body_bytes = 1000;
  EXPECT_EQ(error_of(big), "respuesta demasiado grande");
  big.max_body_bytes = 5000;
  EXPECT_EQ(net::perform(big).body.size(), 5000u);
}

// A reply whose connection closes before the length it announced: an error, never a short body
// taken as whole (a long-poll cut so would lose the session's packets without a word).
TEST(HttpClient, AReplyCutShortOfItsLengthIsAnError) {
  namespace sock = velarix::test::sock;
  int port = 0;
  sock::Socket listener = sock::listen_loopback(4, port);
  ASSERT_NE(listener, sock::INVALID);
  std::thread server([listener] {
    if (!sock::readable(listener, 5000)) return;
    sock::Socket client = sock::accept(listener);
    char request[4096];
    sock::recv_some(client, request, sizeof request);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'x');
    sock::send_some(client, reply.data(), reply.size());
    sock::shutdown_both(client);
    sock::close(client);
  });
  EXPECT_EQ(error_of(request_to("http://127.0.0.1:" + std::to_string(port) + "/cut")),
            "Transferred a partial file: transfer closed with 60 bytes remaining to read");
  server.join();
  sock::close(listener);
}
