// The `http` action: any HTTP call the server describes, made on its behalf. The wrapper keeps
// it to http and https (redirects included), so a server cannot make the connector read a
// local file or speak another protocol.
#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "devices/http_action.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "util/json_reader.hpp"
#include "util/json_rules.hpp"

namespace velarix::devices {

Json send_http(const Json& command, const StopEvent* cancel) {
  const Json& url = get_or_null(command, "url");
  if (is_empty(url)) throw std::runtime_error("url vacia");
  if (!url.is_string()) throw std::runtime_error("url invalida");

  net::Request request;
  request.url = url.get<std::string>();  // as received: not completed like a device URL
  if (command.contains("method")) {
    if (!command["method"].is_string()) throw std::runtime_error("metodo http invalido");
    request.method = command["method"].get<std::string>();
  }
  std::transform(request.method.begin(), request.method.end(), request.method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Every present, non-null "json" is a body, falsy ones included: {} and 0 are real payloads.
  const Json& body = get_or_null(command, "json");
  if (!body.is_null()) {
    request.body = body.dump();
    request.content_type = "application/json";
  }
  request.timeout_sec = HTTP_ACTION_TIMEOUT_SEC;
  request.cancel = cancel;

  net::Response reply = net::perform(request);
  Json body_json;
  try {
    body_json = read_json(reply.body);
  } catch (const JsonError& e) {
    // Too deep or too large to carry back is a failure of the call; anything else that is not
    // JSON is an ordinary reply described by its status.
    if (e.over_limit()) throw;
    return Json{{"status", reply.status}};
  }
  return body_json;
}

}  // namespace velarix::devices
