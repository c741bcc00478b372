/*
 * Fills a Request for the two common calls, leaves the other fields at their defaults and hands it
 * to perform(), whose result or exception reaches the caller unchanged.
 */
#include "net/http_client.hpp"

namespace velarix::net {

Response get(const std::string& url, double timeout_sec, const StopEvent* cancel) {
  Request r;
  r.url = url;
  r.timeout_sec = timeout_sec;
  r.cancel = cancel;
  return perform(r);
}

Response post_json(const std::string& url, const Json& body, double timeout_sec, const StopEvent* cancel) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.body = body.dump();
  r.content_type = "application/json";
  r.timeout_sec = timeout_sec;
  r.cancel = cancel;
  return perform(r);
}

}  // namespace velarix::net
