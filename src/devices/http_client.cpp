#include "devices/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "util/stop_event.hpp"

namespace velarix::http {

namespace {

constexpr long MAX_REDIRECTS = 5;
// How often a running call looks at its cancel flag: the bound on how long shutdown waits
// for a long poll to let go.
constexpr int CANCEL_POLL_MS = 100;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle inside one multi handle per thread: the multi handle keeps the connection
// cache, so a thread's repeated calls to one device reuse one TCP connection.
struct ThreadHandles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  long connections = 0;
  ThreadHandles() {
    global_init_once();
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~ThreadHandles() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  ThreadHandles(const ThreadHandles&) = delete;
  ThreadHandles& operator=(const ThreadHandles&) = delete;
};

ThreadHandles& handles() {
  thread_local ThreadHandles h;
  return h;
}

size_t write_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string scheme_of(const std::string& url) {
  auto pos = url.find("://");
  if (pos == std::string::npos) return {};
  return url.substr(0, pos);
}

struct HeaderList {
  curl_slist* list = nullptr;
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
  ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

bool is_http_url(const std::string& url) {
  std::string s = upper(scheme_of(url));
  return s == "HTTP" || s == "HTTPS";
}

long connections_opened_by_this_thread() { return handles().connections; }

Response perform(const Request& request) {
  if (!is_http_url(request.url)) {
    std::string scheme = scheme_of(request.url);
    if (scheme.empty()) throw Error("url sin esquema http:// o https://");
    throw Error("esquema no permitido: " + scheme);
  }
  auto& h = handles();
  if (!h.multi || !h.easy) throw Error("no se pudo iniciar el cliente HTTP");
  CURL* easy = h.easy;
  curl_easy_reset(easy);

  Response response;
  char errbuf[CURL_ERROR_SIZE] = {0};
  HeaderList headers;
  headers.add("Expect:");  // no 100-continue round trip for larger bodies
  for (const auto& line : request.headers) headers.add(line);

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response.body);
  long timeout_ms = std::max(1L, static_cast<long>(request.timeout_sec * 1000.0));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);

  std::string method = upper(request.method.empty() ? std::string("GET") : request.method);
  if (request.body) {
    if (!request.content_type.empty()) headers.add("Content-Type: " + request.content_type);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  if (request.auth) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(easy, CURLOPT_USERNAME, request.auth->username.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, request.auth->password.c_str());
  }

  curl_multi_add_handle(h.multi, easy);
  CURLcode result = CURLE_OK;
  bool aborted = false, cancelled = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(h.multi, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    bool done = false;
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (request.cancel && request.cancel->is_set()) {
      cancelled = true;
      break;
    }
    if (request.abort_if && request.abort_if()) {
      aborted = true;
      break;
    }
    curl_multi_poll(h.multi, nullptr, 0, CANCEL_POLL_MS, nullptr);
  }
  long new_connections = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &new_connections);
  h.connections += new_connections;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  curl_multi_remove_handle(h.multi, easy);

  if (cancelled) throw Error("peticion cancelada");
  if (aborted) throw Error("peticion abortada");
  if (result != CURLE_OK) {
    std::string text = curl_easy_strerror(result);
    if (errbuf[0]) text += std::string(": ") + errbuf;
    throw Error(text);
  }
  return response;
}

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

}  // namespace velarix::http
