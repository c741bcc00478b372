#pragma once
// The page's requests and their answers, without the HTTP server: every rule that keeps the page
// to its user is here, as plain functions of the request, and tested as such.
//
//   - the Host header names the loopback address or localhost with the page's port (so a name
//     of someone else's that resolves to 127.0.0.1 reaches nothing: DNS rebinding);
//   - the page's own files load by themselves (the same bytes for everyone); every request for
//     data or an action carries the key in the X-Velarix-Secret header, never in the address,
//     so it is not in any history, log or Referer;
//   - whatever changes something is a POST of JSON, and a request that says it comes from
//     another origin is refused (no cross-site request forgery); no answer carries a CORS
//     header, so no other origin may read one;
//   - every answer carries a strict Content-Security-Policy and no Referer leaves the page.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "panel/live.hpp"
#include "panel/panel_source.hpp"

namespace velarix::panel {

inline constexpr const char* PANEL_SECRET_HEADER = "X-Velarix-Secret";
// A form or an action is a few hundred bytes; more is refused with 413 before it is read.
inline constexpr std::size_t PANEL_MAX_REQUEST_BYTES = 16u * 1024u;
inline constexpr std::size_t PANEL_MAX_URL_BYTES = 2048;
inline constexpr std::size_t PANEL_MAX_INSTANCE_BYTES = 256;
// The log file is at most twice the rotation size; what is larger is not the log.
inline constexpr std::size_t PANEL_MAX_LOG_DOWNLOAD_BYTES = 16u * 1024u * 1024u;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string path;     // without the query
  HeaderList headers;   // as received, in order
  HeaderList query;     // decoded
  std::string body;

  // The value of the first header of that name (any case); nullopt when there is none.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
  std::optional<std::string> query_value(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  HeaderList headers;                        // the security headers first
  std::shared_ptr<LiveSubscriber> stream;    // set: the body is this listener's events

  std::optional<std::string> header(std::string_view name) const;
};

// What every answer carries, the HTTP server's own (413, 400) included.
const HeaderList& security_headers();

// The rules, each alone.
bool host_allowed(const HttpRequest& request, int port);
bool secret_given(const HttpRequest& request, std::string_view secret);
// No Origin, or the page's own; no Sec-Fetch-Site, or "same-origin" / "none" (typed by the user).
bool same_origin(const HttpRequest& request, int port);

class PanelHandlers {
 public:
  PanelHandlers(PanelSource& source, LiveHub& hub, std::string secret, int port, std::size_t max_actions = 2);

  // The port once the server is bound (a test binds any free one).
  void set_port(int port) { port_ = port; }
  // Asked with the request's line and headers, before any body is read: a body larger than
  // `max_body_bytes` (413), or one whose length is not said beforehand (chunked: 411), is
  // refused here and never read; the server then closes the connection.
  std::optional<HttpResponse> before_body(const HttpRequest& request, std::size_t max_body_bytes) const;
  HttpResponse handle(const HttpRequest& request);

 private:
  HttpResponse api(const HttpRequest& request);
  HttpResponse action(const HttpRequest& request);
  HttpResponse log_file();

  PanelSource& source_;
  LiveHub& hub_;
  std::string secret_;
  int port_;
  std::size_t max_actions_;
  std::atomic<std::size_t> actions_running_{0};
};

}  // namespace velarix::panel
