// The HTTP client on libcurl. Blocking calls with a time-out per call; each thread keeps its
// own connections alive between calls.
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "net/http_client.hpp"
#include "net/http_rules.hpp"
#include "util/stop_event.hpp"

namespace velarix::net {

namespace {

// libcurl's global set-up must not run twice at once; call_once makes threads arriving together
// wait until the first has finished it.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle inside one multi handle per thread: the multi handle keeps the connection
// cache, so a thread's repeated calls to one device reuse one TCP connection.
struct ThreadHandles {
  // Both handles are null when creation failed or after close(); perform checks them before use.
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
    // The easy handle goes before the multi handle that served it. Clearing both pointers makes a
    // second close() harmless.
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
  }
};

// Built on a thread's first use and destroyed when that thread ends. No two threads share a
// handle, so no lock is needed.
ThreadHandles& handles() {
  thread_local ThreadHandles h;
  return h;
}

struct BodySink {
  std::string* body;
  std::size_t limit;
  bool overflow = false;
};

// The limit is inclusive: with a limit of 1000 and 900 bytes stored, a chunk of 100 is kept and
// one of 101 is refused whole.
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

struct HeaderList {
  curl_slist* list = nullptr;
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
  ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

long connections_opened_by_this_thread() { return handles().connections; }

// Closing the multi handle drops its cached connections, so the next call must connect anew. The
// connection count carries on, since neither close() nor open() touches it.
void close_connections_of_this_thread() {
  auto& h = handles();
  h.close();
  h.open();
}

// Drives the transfer through the multi interface instead of one blocking curl_easy_perform, so
// that cancel and abort_if can be checked while it runs. An HTTP error status is not a failure
// here: it comes back in response.status.
Response perform(const Request& request) {
  std::string method = checked_method(request);

  auto& h = handles();
  if (!h.multi || !h.easy) throw Error("no se pudo iniciar el cliente HTTP");
  CURL* easy = h.easy;
  // Clears the options of the previous call, such as its method, body and credentials, but keeps
  // the live connections.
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
  // Keeps libcurl from using signals for time-outs, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  long time_limit_ms = timeout_ms(request.timeout_sec);
  // This limit spans the whole transfer, redirects included; the connect limit below shares its
  // value and adds no time.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, time_limit_ms);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, time_limit_ms);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);

  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);  // a HEAD reply has no body to wait for
  } else if (request.body) {
    // Without a type of our own, libcurl would call any body a form.
    headers.add(request.content_type.empty() ? std::string("Content-Type:") : "Content-Type: " + request.content_type);
    // The explicit size lets a body contain zero bytes. libcurl does not copy POSTFIELDS data, so
    // request.body must stay unchanged until the transfer ends.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    // POSTFIELDS implies POST; this replaces just the verb, so a PUT, for example, still sends its
    // body.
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
  // Set after the branches above have added their lines. libcurl keeps the pointer without
  // copying, so the list must live through the transfer.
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
    // Completion is tested before cancel and abort_if, so a transfer that has already finished
    // keeps its result even if a cancel arrives in the same round.
    if (done) break;
    if (request.cancel && request.cancel->is_set()) {
      cancelled = true;
      break;
    }
    if (request.abort_if && request.abort_if()) {
      aborted = true;
      break;
    }
    // Returns early on network activity; otherwise CANCEL_POLL_MS bounds the wait before cancel
    // and abort_if are looked at again.
    curl_multi_poll(h.multi, nullptr, 0, CANCEL_POLL_MS, nullptr);
  }
  long new_connections = 0;
  // Counts the connections this transfer had to open: 0 when a cached one was reused, more than 1
  // when redirects led to other hosts.
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &new_connections);
  h.connections += new_connections;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  curl_multi_remove_handle(h.multi, easy);
  // The handle outlives this call: leave it no pointer into this stack frame.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

  // The flags come before result, which is still CURLE_OK after a cancel or an abort. Overflow
  // also goes first, as libcurl would report it as a mere write error.
  if (cancelled) throw Error("petición cancelada");
  if (aborted) throw Error("petición abortada");
  if (sink.overflow) throw Error("respuesta demasiado grande");
  if (result != CURLE_OK) {
    throw Error(redact(failure_text(curl_easy_strerror(result), errbuf), request));
  }
  return response;
}

}  // namespace velarix::net
