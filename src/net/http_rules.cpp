#include "net/http_rules.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

#include "net/url.hpp"
#include "util/stop_event.hpp"

namespace velarix::net {

namespace {

// Shorter credentials are not searched for in error texts: a one-letter password would
// otherwise shred every message. libcurl's own texts name hosts and ports, never credentials.
constexpr std::size_t MIN_REDACTED_LEN = 3;

// The method goes into the request line verbatim, so anything but an HTTP token (no blanks,
// no line breaks, no separators) could smuggle headers or a second request.
bool is_method_token(const std::string& m) {
  if (m.empty()) return false;
  static const std::string extra = "!#$%&'*+-.^_`|~";
  return std::all_of(m.begin(), m.end(), [](unsigned char c) {
    return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string::npos;
  });
}

// The user information of a URL ("user:password" before the host), if any.
std::string userinfo_of(const std::string& url) {
  auto start = url.find("://");
  if (start == std::string::npos) return {};
  start += 3;
  auto end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  auto at = authority.rfind('@');
  return at == std::string::npos ? std::string() : authority.substr(0, at);
}

}  // namespace

std::string redact(std::string text, const Request& request) {
  std::vector<std::string> secrets;
  std::string info = userinfo_of(request.url);
  if (!info.empty()) {
    secrets.push_back(info);
    auto colon = info.find(':');
    secrets.push_back(info.substr(0, colon));
    if (colon != std::string::npos) secrets.push_back(info.substr(colon + 1));
  }
  if (request.auth) {
    secrets.push_back(request.auth->password);
    secrets.push_back(request.auth->username);
  }
  // Longest first, so a whole "user:password" goes before its parts.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) {
    if (secret.size() < MIN_REDACTED_LEN) continue;
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
      text.replace(pos, secret.size(), "***");
  }
  return text;
}

std::string checked_method(const Request& request) {
  // Every refusal happens here, before the HTTP library sees the URL: a file:// or ftp:// URL
  // must not so much as open a file or a socket.
  if (!is_http_url(request.url)) {
    std::string scheme = scheme_of(request.url);
    if (!is_url_scheme(scheme)) throw Error("url sin esquema http:// o https://");
    throw Error("esquema no permitido: " + scheme);
  }
  std::string method = ascii_upper(request.method);
  if (!is_method_token(method)) throw Error("método http inválido");
  if (request.cancel && request.cancel->is_set()) throw Error("petición cancelada");
  return method;
}

long timeout_ms(double timeout_sec) {
  constexpr double MAX_TIMEOUT_MS = 86400000.0;
  return std::isfinite(timeout_sec) ? static_cast<long>(std::clamp(timeout_sec * 1000.0, 1.0, MAX_TIMEOUT_MS))
                                    : static_cast<long>(MAX_TIMEOUT_MS);
}

std::string failure_text(std::string_view summary, std::string_view detail) {
  std::string d(detail);
  const std::string repeated = ": " + std::string(summary);
  if (d.size() >= repeated.size() && d.compare(d.size() - repeated.size(), repeated.size(), repeated) == 0)
    d.resize(d.size() - repeated.size());
  // " after <digits> ms", wherever it is.
  for (std::size_t at = d.find(" after "); at != std::string::npos; at = d.find(" after ", at + 1)) {
    std::size_t digits = at + 7, end = digits;
    while (end < d.size() && d[end] >= '0' && d[end] <= '9') ++end;
    if (end > digits && d.compare(end, 3, " ms") == 0 && (end + 3 == d.size() || d[end + 3] == ':')) {
      d.erase(at, end + 3 - at);
      break;
    }
  }
  if (d.empty() || d == summary) return std::string(summary);
  return std::string(summary) + ": " + d;
}

}  // namespace velarix::net
