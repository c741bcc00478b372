#include "devices/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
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
// Shorter credentials are not searched for in error texts: a one-letter password would
// otherwise shred every message. libcurl's own texts name hosts and ports, never credentials.
constexpr std::size_t MIN_REDACTED_LEN = 3;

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
  ThreadHandles() { open(); }
  ~ThreadHandles() { close(); }
  ThreadHandles(const ThreadHandles&) = delete;
  ThreadHandles& operator=(const ThreadHandles&) = delete;

  void open() {
    global_init_once();
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  void close() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
  }
};

ThreadHandles& handles() {
  thread_local ThreadHandles h;
  return h;
}

struct BodySink {
  std::string* body;
  std::size_t limit;
  bool overflow = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t n = size * count;
  if (sink->body->size() + n > sink->limit) {
    sink->overflow = true;
    return 0;  // makes libcurl end the transfer with a write error
  }
  sink->body->append(data, n);
  return n;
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

// A scheme as URLs write it: a letter, then letters, digits, "+", "-" or ".".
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

struct HeaderList {
  curl_slist* list = nullptr;
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
  ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

std::string percent_encode(std::string_view text, std::string_view also_keep) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                c == '-' || c == '~' || (c != 0 && also_keep.find(static_cast<char>(c)) != std::string_view::npos);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

bool is_url_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

bool is_http_url(const std::string& url) {
  std::string s = upper(scheme_of(url));
  return s == "HTTP" || s == "HTTPS";
}

BaseUrl split_base_url(const std::string& url) {
  BaseUrl parts{url.substr(0, url.find('#')), ""};
  if (auto q = parts.path_end.find('?'); q != std::string::npos) {
    parts.query = parts.path_end.substr(q);
    parts.path_end.erase(q);
  }
  while (!parts.path_end.empty() && parts.path_end.back() == '/') parts.path_end.pop_back();
  return parts;
}

std::string join_url_path(const std::string& base, std::string_view path) {
  BaseUrl parts = split_base_url(base);
  return parts.path_end + std::string(path) + parts.query;
}

long connections_opened_by_this_thread() { return handles().connections; }

void close_connections_of_this_thread() {
  auto& h = handles();
  h.close();
  h.open();
}

Response perform(const Request& request) {
  // Every refusal happens here, before libcurl sees the URL: a file:// or ftp:// URL must not
  // so much as open a file or a socket.
  if (!is_http_url(request.url)) {
    std::string scheme = scheme_of(request.url);
    if (!is_url_scheme(scheme)) throw Error("url sin esquema http:// o https://");
    throw Error("esquema no permitido: " + scheme);
  }
  std::string method = upper(request.method);
  if (!is_method_token(method)) throw Error("metodo http invalido");
  if (request.cancel && request.cancel->is_set()) throw Error("peticion cancelada");

  auto& h = handles();
  if (!h.multi || !h.easy) throw Error("no se pudo iniciar el cliente HTTP");
  CURL* easy = h.easy;
  curl_easy_reset(easy);

  Response response;
  BodySink sink{&response.body, request.max_body_bytes};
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
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  // A time-out is a small positive number; anything else (NaN, huge) is bounded to a day.
  constexpr double MAX_TIMEOUT_MS = 86400000.0;
  long timeout_ms = std::isfinite(request.timeout_sec)
                        ? static_cast<long>(std::clamp(request.timeout_sec * 1000.0, 1.0, MAX_TIMEOUT_MS))
                        : static_cast<long>(MAX_TIMEOUT_MS);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);

  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);  // a HEAD reply has no body to wait for
  } else if (request.body) {
    // Without a type of our own, libcurl would call any body a form.
    headers.add(request.content_type.empty() ? std::string("Content-Type:") : "Content-Type: " + request.content_type);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    headers.add("Content-Type:");  // an empty POST carries no form either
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

  if (curl_multi_add_handle(h.multi, easy) != CURLM_OK) throw Error("no se pudo iniciar el cliente HTTP");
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
  // The handle outlives this call: leave it no pointer into this stack frame.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

  if (cancelled) throw Error("peticion cancelada");
  if (aborted) throw Error("peticion abortada");
  if (sink.overflow) throw Error("respuesta demasiado grande");
  if (result != CURLE_OK) {
    std::string text = curl_easy_strerror(result);
    if (errbuf[0]) text += std::string(": ") + errbuf;
    throw Error(redact(std::move(text), request));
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
