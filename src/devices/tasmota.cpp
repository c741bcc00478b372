/*
 * Turns the JSON fields of a console command into the pieces of an HTTP request: the command text,
 * its percent-encoded form and optional Basic credentials.
 */
#include "devices/tasmota.hpp"

#include <stdexcept>
#include <vector>

#include "net/url.hpp"
#include "devices/text_rules.hpp"
#include "util/json_rules.hpp"

namespace velarix::devices {

namespace {

constexpr std::string_view BACKLOG_PREFIX = "backlog ";

// Non-text JSON, such as a numeric password, goes through text_form instead of being refused here,
// unlike a non-text cmnd.
std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : text_form(value);
}

}  // namespace

std::string normalize_tasmota_command(const Json& cmnd) {
  if (is_empty(cmnd)) return {};
  if (!cmnd.is_string()) throw std::runtime_error("cmnd no es texto");
  std::string_view whole = strip_space(cmnd.get_ref<const std::string&>());
  if (whole.empty()) return {};
  std::vector<std::string_view> lines;
  for (std::string_view line : split_lines(whole)) {
    line = strip_space(line);
    if (!line.empty()) lines.push_back(line);
  }
  // The trimmed text starts and ends with a non-blank, so a single line here means it holds no
  // break at all.
  if (lines.size() <= 1) return std::string(whole);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += "; ";
    joined += lines[i];
  }
  // A text shorter than the prefix simply fails to match. "Power on\nDelay 5" becomes "Backlog
  // Power on; Delay 5".
  if (ascii_lower(whole.substr(0, BACKLOG_PREFIX.size())) == BACKLOG_PREFIX) return joined;
  return "Backlog " + joined;
}

std::string tasmota_percent_encode(std::string_view text) { return net::percent_encode(text, "/"); }

std::optional<net::BasicAuth> tasmota_auth(const Json& auth) {
  const Json& username = get_or_null(auth, "username");
  if (!auth.is_object() || is_empty(username)) return std::nullopt;
  const Json& password = get_or_null(auth, "password");
  return net::BasicAuth{text_of(username), is_empty(password) ? std::string() : text_of(password)};
}

}  // namespace velarix::devices
