#pragma once
// The one HTTP client of the program. Blocking calls with a time-out per call; each thread
// keeps its own connections alive between calls, because the engines and the effect loop read
// a device's state many times a second. Only http and https are ever spoken, redirects
// included, and TLS is verified.
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velarix {
class StopEvent;
}

namespace velarix::net {

struct BasicAuth {
  std::string username;
  std::string password;
};

// Replies larger than this fail instead of growing without bound: the `http` action fetches
// whatever URL the server names, and no device reply comes near it. A result carrying more
// could not reach the server anyway: it refuses messages above its maxPayload (1,000,000
// bytes by default).
inline constexpr std::size_t MAX_BODY_BYTES_DEFAULT = 1024u * 1024u;

struct Request {
  std::string method = "GET";  // any method name (an HTTP token); sent upper-cased
  std::string url;
  std::optional<std::string> body;
  std::string content_type;  // only with a body
  std::optional<BasicAuth> auth;
  double timeout_sec = 3.0;
  // Ends the call early (as a failure) once set; lets shutdown interrupt a long poll.
  const StopEvent* cancel = nullptr;
  // Checked a few times a second while the call runs; true aborts it as a failure.
  std::function<bool()> abort_if;
  std::vector<std::string> headers;  // "Name: value"
  std::size_t max_body_bytes = MAX_BODY_BYTES_DEFAULT;
};

struct Response {
  long status = 0;
  std::string body;
};

// A call that produced no HTTP reply: refused scheme or method, connection error, time-out,
// abort, a reply over the size bound. The text never holds credentials.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Carried out by the platform's HTTP implementation (libcurl on Linux), which keeps the rules
// above and the ones in net/http_rules.hpp.
Response perform(const Request& request);

// Short forms for the common calls.
Response get(const std::string& url, double timeout_sec, const StopEvent* cancel = nullptr);
Response post_json(const std::string& url, const Json& body, double timeout_sec, const StopEvent* cancel = nullptr);

// Connections opened by the calling thread so far (for benchmarks of connection reuse).
long connections_opened_by_this_thread();

// Closes every connection the calling thread keeps alive; its next call connects afresh.
void close_connections_of_this_thread();

}  // namespace velarix::net
