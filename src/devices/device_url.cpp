#include "devices/device_url.hpp"

#include <cctype>
#include <stdexcept>

#include "net/http_client.hpp"
#include "net/url.hpp"
#include "devices/text_rules.hpp"
#include "util/json_rules.hpp"

namespace velarix::devices {

std::string _resolve_url(const Json* device, const Json& command) {
  // The choice is made on emptiness alone, so a device whose "url" is "/" keeps it and ends
  // up with nothing rather than falling back to the command's.
  const Json* chosen = nullptr;
  if (device && !is_empty(get_or_null(*device, "url"))) {
    chosen = &get_or_null(*device, "url");
  } else if (!is_empty(get_or_null(command, "url"))) {
    chosen = &get_or_null(command, "url");
  }
  std::string url;
  if (chosen) {
    if (!chosen->is_string()) throw std::runtime_error("url invalida");
    url = chosen->get<std::string>();
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!url.empty() && url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) url = "http://" + url;
  if (url.empty()) throw std::runtime_error("url vacia");
  return url;
}

std::string host_of_url(std::string_view url) {
  std::string_view rest = url;
  auto colon = rest.find(':');
  // Dropping the scheme is not enough to find a host, as "//" must follow: "lamp:80" gives an
  // empty result.
  if (colon != std::string_view::npos && net::is_url_scheme(rest.substr(0, colon))) rest.remove_prefix(colon + 1);
  if (rest.substr(0, 2) != "//") return {};
  rest.remove_prefix(2);
  std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  auto at = netloc.rfind('@');
  std::string_view hostinfo = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  std::string_view host;
  auto open = hostinfo.find('[');
  // Brackets come before the port's colon because an IPv6 address has colons of its own:
  // "[FE80::1]:80" gives "fe80::1", where a cut at the first colon would leave "[FE80".
  if (open != std::string_view::npos) {
    std::string_view bracketed = hostinfo.substr(open + 1);
    auto close = bracketed.find(']');
    if (close == std::string_view::npos) return {};  // an unclosed bracket is no address
    host = bracketed.substr(0, close);
  } else {
    host = hostinfo.substr(0, hostinfo.find(':'));
  }
  return ascii_lower(host);
}

std::string ddp_host(const std::string& device_url) {
  // Throws, rather than returning an empty host, when the URL is empty or only slashes.
  return host_of_url(_resolve_url(nullptr, Json{{"url", device_url}}));
}

}  // namespace velarix::devices
