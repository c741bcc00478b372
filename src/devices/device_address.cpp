/*
 * Builds a device address either from a stored URL or from a device record and a command. The
 * second form only chooses the text and passes it to the first, which completes the URL and takes
 * the host from the result, so equal texts give equal addresses by both routes.
 */
#include "devices/device_address.hpp"

#include <stdexcept>

#include "devices/text_rules.hpp"
#include "net/url.hpp"
#include "util/json_rules.hpp"

namespace velarix::devices {

DeviceAddress device_address(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.empty()) throw std::runtime_error("url vacia");
  std::string base;
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) base = "http://";
  base += url;
  // An empty host is no error here: the address is still built, and the DDP senders refuse it
  // later.
  std::string host = host_of_url(base);
  return DeviceAddress(std::move(base), std::move(host));
}

DeviceAddress device_address(const Json* device, const Json& command) {
  const Json* chosen = nullptr;
  if (device && !is_empty(get_or_null(*device, "url"))) {
    chosen = &get_or_null(*device, "url");
  } else if (!is_empty(get_or_null(command, "url"))) {
    chosen = &get_or_null(command, "url");
  }
  if (!chosen) throw std::runtime_error("url vacia");
  if (!chosen->is_string()) throw std::runtime_error("url inválida");
  return device_address(chosen->get_ref<const std::string&>());
}

std::string host_of_url(std::string_view url) {
  std::string_view rest = url;
  auto colon = rest.find(':');
  if (colon != std::string_view::npos && net::is_url_scheme(rest.substr(0, colon))) rest.remove_prefix(colon + 1);
  if (rest.substr(0, 2) != "//") return {};
  rest.remove_prefix(2);
  std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user information, so "user@x@lamp:80" leaves "lamp:80".
  auto at = netloc.rfind('@');
  std::string_view hostinfo = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  std::string_view host;
  auto open = hostinfo.find('[');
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

}  // namespace velarix::devices
