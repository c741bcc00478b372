#include "devices/tasmota.hpp"

#include <stdexcept>
#include <vector>

#include "devices/device_url.hpp"
#include "devices/text_rules.hpp"
#include "util/json_rules.hpp"

namespace velarix::devices {

namespace {

constexpr std::string_view BACKLOG_PREFIX = "backlog ";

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
  if (lines.size() <= 1) return std::string(whole);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += "; ";
    joined += lines[i];
  }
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

long send_tasmota(const Json* device, const Json& command, const Json& cmnd, const Json& auth,
                  const StopEvent* cancel, const LogSink& log) {
  std::string base = _resolve_url(device, command);
  std::string normalized = normalize_tasmota_command(cmnd);
  if (normalized.empty()) throw std::runtime_error("cmnd vacio");
  net::Request request;
  request.url = base + TASMOTA_COMMAND_PATH + tasmota_percent_encode(normalized);
  request.timeout_sec = DEVICE_TIMEOUT_SEC;
  request.cancel = cancel;
  request.auth = tasmota_auth(auth);
  net::Response reply = net::perform(request);
  if (reply.status >= 400) throw std::runtime_error("tasmota status " + std::to_string(reply.status));
  log("tasmota ok " + std::to_string(reply.status));
  return reply.status;
}

}  // namespace velarix::devices
