// The HTTP client on WinHTTP. The same requests and the same results as the libcurl client of
// the other systems, down to the texts of its failures, which results and log lines carry.
//
// Every call runs in WinHTTP's asynchronous mode while the calling thread waits on an event a
// few times a second, so a cancel, an abort or the call's deadline returns at once even where a
// pending request cannot be interrupted (Wine): the request handle is then closed and left to
// finish on WinHTTP's side, and its state is freed when WinHTTP reports the handle closed.
// Redirects are followed here, not by WinHTTP, to keep the scheme rule, the bound and the
// texts of the other client.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "net/http_client.hpp"
#include "net/http_rules.hpp"
#include "net/url.hpp"
#include "net/win32/thread_object.hpp"
#include "util/stop_event.hpp"

namespace velarix::net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t READ_CHUNK = 64 * 1024;
// The texts libcurl gives for the same failures (curl_easy_strerror, then its detail).
constexpr const char* BAD_URL = "URL using bad/illegal format or missing URL";

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  int len = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (len <= 0) throw Error(BAD_URL);
  std::wstring out(static_cast<std::size_t>(len), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), len);
  return out;
}

std::string narrow(const wchar_t* text, std::size_t size) {
  if (size == 0) return {};
  int len = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  if (len <= 0) return {};
  std::string out(static_cast<std::size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), out.data(), len, nullptr, nullptr);
  return out;
}

// An http or https URL taken apart. The path and query go out exactly as written (a "%20"
// stays "%20", a "+" stays "+"); only bytes that cannot appear on a request line at all are
// escaped, and control characters and blanks refuse the URL, as libcurl does.
struct Target {
  bool https = false;
  std::string host;  // without the brackets of an IPv6 literal
  INTERNET_PORT port = 80;
  std::string object;  // path and query
  std::optional<std::string> user, password;
};

Target parse_target(const std::string& url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) throw Error(BAD_URL);
  Target t;
  std::string scheme = ascii_upper(scheme_of(url));
  t.https = scheme == "HTTPS";
  t.port = t.https ? 443 : 80;
  std::size_t start = scheme.size() + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::string authority = url.substr(start, end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    std::string info = authority.substr(0, at);
    authority.erase(0, at + 1);
    auto colon = info.find(':');
    t.user = percent_decode(info.substr(0, colon));
    if (colon != std::string::npos) t.password = percent_decode(info.substr(colon + 1));
  }
  std::string port_text;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) throw Error(BAD_URL);
    t.host = authority.substr(1, close - 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') throw Error(BAD_URL);
      port_text = rest.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    t.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  if (t.host.empty()) throw Error(BAD_URL);
  if (!port_text.empty()) {
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw Error(BAD_URL);
    long port = std::stol(port_text);
    if (port < 1 || port > 65535) throw Error(BAD_URL);
    t.port = static_cast<INTERNET_PORT>(port);
  }
  std::string rest = url.substr(end);
  rest = rest.substr(0, rest.find('#'));
  if (rest.empty() || rest[0] != '/') rest.insert(0, "/");
  static const char* HEX = "0123456789ABCDEF";
  for (unsigned char c : rest) {
    if (c >= 0x80) {
      t.object += '%';
      t.object += HEX[c >> 4];
      t.object += HEX[c & 0x0F];
    } else {
      t.object += static_cast<char>(c);
    }
  }
  return t;
}

// Where a Location header points, seen from the URL that answered with it.
std::string resolve_location(const std::string& base, const std::string& location) {
  if (is_url_scheme(scheme_of(location))) return location;
  std::size_t authority = base.find("://") + 3;
  std::string scheme = base.substr(0, authority - 3);
  if (location.rfind("//", 0) == 0) return scheme + ":" + location;
  std::size_t path_start = base.find_first_of("/?#", authority);
  std::string origin = base.substr(0, path_start);
  if (!location.empty() && location[0] == '/') return origin + location;
  std::string path = path_start == std::string::npos ? "/" : base.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) path = "/";
  if (location.empty()) return origin + path;
  if (location[0] == '?') return origin + path + location;
  if (location[0] == '#') return origin + path;
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// What WinHTTP reports back for one request handle. Shared by the calling thread and
// WinHTTP's callback: the calling thread may leave (cancel, deadline) while WinHTTP still
// works on the handle, so the last of the two to let go frees it.
struct Call {
  HANDLE done = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::mutex mutex;
  bool completed = false;
  DWORD status = 0;
  DWORD error = 0;
  DWORD bytes = 0;
  std::atomic<long> connects{0};
  std::atomic<DWORD> certificate_problems{0};  // WINHTTP_CALLBACK_STATUS_FLAG_* of a refused certificate
  std::atomic<int> owners{1};
  // Handed to WinHTTP, which may still be reading or writing them after the caller left.
  std::string body;
  std::wstring headers;
  std::vector<char> buffer = std::vector<char>(READ_CHUNK);

  ~Call() {
    if (done) ::CloseHandle(done);
  }
  void release() {
    if (owners.fetch_sub(1) == 1) delete this;
  }
  void complete(DWORD what, DWORD err, DWORD n) {
    {
      std::lock_guard lock(mutex);
      completed = true;
      status = what;
      error = err;
      bytes = n;
    }
    ::SetEvent(done);
  }
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* call = reinterpret_cast<Call*>(context);
  if (!call) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
      call->connects.fetch_add(1);
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info && length >= sizeof(DWORD)) call->certificate_problems.store(*static_cast<DWORD*>(info));
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      call->complete(status, 0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      call->complete(status, 0, length);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      call->complete(status, result ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      call->release();
      break;
    default:
      break;
  }
}

// One WinHTTP session per thread, and one connection handle per scheme, host and port it has
// spoken to: the session keeps the connections, so a thread's repeated calls to one device
// reuse one TCP connection.
constexpr std::size_t MAX_HOSTS_PER_THREAD = 64;

struct ThreadHandles {
  HINTERNET session = nullptr;
  std::map<std::tuple<bool, std::wstring, INTERNET_PORT>, HINTERNET> hosts;
  long connections = 0;

  ThreadHandles() = default;
  ThreadHandles(const ThreadHandles&) = delete;
  ThreadHandles& operator=(const ThreadHandles&) = delete;
  ~ThreadHandles() { close(); }

  HINTERNET open_session() {
    if (session) return session;
    // No agent name: libcurl sends no User-Agent either.
    session = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!session) return nullptr;
    DWORD flags = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                  WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;
    if (::WinHttpSetStatusCallback(session, on_status, flags, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      ::WinHttpCloseHandle(session);
      session = nullptr;
    }
    return session;
  }
  HINTERNET connection(const Target& target) {
    if (!open_session()) return nullptr;
    auto key = std::make_tuple(target.https, wide(target.host), target.port);
    if (auto it = hosts.find(key); it != hosts.end()) return it->second;
    // A thread that has spoken to very many hosts starts its list afresh rather than grow it.
    if (hosts.size() >= MAX_HOSTS_PER_THREAD) {
      for (auto& [k, handle] : hosts) ::WinHttpCloseHandle(handle);
      hosts.clear();
    }
    HINTERNET handle = ::WinHttpConnect(session, std::get<1>(key).c_str(), target.port, 0);
    if (handle) hosts.emplace(key, handle);
    return handle;
  }
  void close() {
    for (auto& [key, handle] : hosts) ::WinHttpCloseHandle(handle);
    hosts.clear();
    if (session) ::WinHttpCloseHandle(session);
    session = nullptr;
  }
};

ThreadHandles& handles() { return win32::thread_object<ThreadHandles>(); }

// Why a call ended without a reply, in the words of the other client.
struct Failure {
  std::string text;
};

std::string timeout_text(long elapsed_ms, std::size_t received, std::optional<unsigned long long> expected) {
  std::string text = "Timeout was reached: Operation timed out after " + std::to_string(elapsed_ms) + " milliseconds with " +
                     std::to_string(received);
  if (expected) text += " out of " + std::to_string(*expected);
  return text + " bytes received";
}

std::string error_text(DWORD error, const Target& target, long elapsed_ms, std::size_t received,
                       std::optional<unsigned long long> expected, bool reading_body, DWORD certificate_problems) {
  if (error == ERROR_WINHTTP_SECURE_FAILURE || error == ERROR_WINHTTP_SECURE_CHANNEL_ERROR) {
    if (certificate_problems & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) error = ERROR_WINHTTP_SECURE_CERT_DATE_INVALID;
    if (certificate_problems & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) error = ERROR_WINHTTP_SECURE_CERT_CN_INVALID;
    if (certificate_problems & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) error = ERROR_WINHTTP_SECURE_INVALID_CA;
  }
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
      return timeout_text(elapsed_ms, received, expected);
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "Couldn't resolve host name: Could not resolve host: " + target.host;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return failure_text("Couldn't connect to server", "Failed to connect to " + target.host + " port " +
                                                              std::to_string(target.port) + " after " +
                                                              std::to_string(elapsed_ms) + " ms: Couldn't connect to server");
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "SSL peer certificate or SSH remote key was not OK: SSL certificate problem: unable to get local issuer certificate";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "SSL peer certificate or SSH remote key was not OK: SSL certificate problem: certificate has expired";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "SSL peer certificate or SSH remote key was not OK: SSL: no alternative certificate subject name matches "
             "target host name '" +
             target.host + "'";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return "SSL connect error: WinHTTP error " + std::to_string(error);
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return "Weird server reply";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      if (reading_body) return "Failure when receiving data from the peer: Recv failure: Connection reset by peer";
      return "Server returned nothing (no headers, no data): Empty reply from server";
    default:
      return "Failure when receiving data from the peer: WinHTTP error " + std::to_string(error);
  }
}

std::optional<std::wstring> query_text(HINTERNET request, DWORD what) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  text.resize(size / sizeof(wchar_t));
  return text;
}

// One request on the wire: one hop of a call. Owns its request handle; a hop left before
// WinHTTP finished closes the handle and lets the callback free the rest.
class Hop {
 public:
  Hop(const Request& request, Clock::time_point start, Clock::time_point deadline)
      : request_(request), start_(start), deadline_(deadline), call_(new Call) {}
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;
  ~Hop() {
    if (handle_) ::WinHttpCloseHandle(handle_);
    call_->release();
  }

  long connects() const { return call_->connects.load(); }

  // Sends the request and waits for the reply's headers; returns the status.
  long send(HINTERNET connection, const Target& target, const std::string& method, const std::optional<std::string>& body,
            const std::optional<std::string>& authorization) {
    target_ = &target;
    std::wstring verb = wide(method);
    std::wstring object = wide(target.object);
    const wchar_t* accept[] = {L"*/*", nullptr};  // what libcurl sends
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY | (target.https ? WINHTTP_FLAG_SECURE : 0);
    handle_ = ::WinHttpOpenRequest(connection, verb.c_str(), object.c_str(), nullptr, WINHTTP_NO_REFERER, accept, flags);
    if (!handle_) fail_with(::GetLastError());
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(call_);
    if (!::WinHttpSetOption(handle_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) fail_with(::GetLastError());
    call_->owners.fetch_add(1);  // the handle's share, given back at WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING

    // Redirects and authentication are this client's business; cookies are kept by no one.
    DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
    ::WinHttpSetOption(handle_, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    ::WinHttpSetOption(handle_, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    int left = static_cast<int>(std::max<long long>(1, remaining_ms()));
    ::WinHttpSetTimeouts(handle_, left, left, left, left);

    std::string headers;
    if (authorization) headers += "Authorization: " + *authorization + "\r\n";
    if (body && !request_.content_type.empty()) headers += "Content-Type: " + request_.content_type + "\r\n";
    for (const auto& line : request_.headers) {
      // A line break would start a header of its own; "Name:" alone means "send none".
      if (line.find_first_of("\r\n") != std::string::npos) continue;
      auto colon = line.find(':');
      if (colon == std::string::npos || colon == 0) continue;
      if (line.find_first_not_of(" \t", colon + 1) == std::string::npos) continue;
      headers += line + "\r\n";
    }
    call_->headers = wide(headers);
    if (body) call_->body = *body;
    DWORD size = static_cast<DWORD>(call_->body.size());
    if (call_->body.size() > 0xffffffffu) throw Error("respuesta demasiado grande");
    BOOL ok = ::WinHttpSendRequest(handle_, call_->headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : call_->headers.c_str(),
                                   call_->headers.empty() ? 0 : static_cast<DWORD>(-1L),
                                   size ? call_->body.data() : WINHTTP_NO_REQUEST_DATA, size, size,
                                   reinterpret_cast<DWORD_PTR>(call_));
    if (!ok) fail_with(::GetLastError());
    await(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, false);
    if (!::WinHttpReceiveResponse(handle_, nullptr)) fail_with(::GetLastError());
    await(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE, false);

    DWORD status = 0, length = sizeof status;
    if (!::WinHttpQueryHeaders(handle_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                               &status, &length, WINHTTP_NO_HEADER_INDEX))
      fail_with(::GetLastError());
    // These replies carry no body whatever length they announce.
    bodiless_ = method == "HEAD" || status == 204 || status == 304 || status < 200;
    if (auto text = query_text(handle_, WINHTTP_QUERY_CONTENT_LENGTH)) {
      try {
        expected_ = std::stoull(narrow(text->c_str(), text->size()));
      } catch (const std::exception&) {
      }
    }
    return static_cast<long>(status);
  }

  std::optional<std::string> location() {
    auto text = query_text(handle_, WINHTTP_QUERY_LOCATION);
    if (!text) return std::nullopt;
    return narrow(text->c_str(), text->size());
  }

  // The reply's body, bounded; with `keep` false it is read and dropped (a redirect's), so
  // the connection can serve the next hop.
  std::string read_body(std::size_t limit, bool keep, bool* overflow) {
    std::string out;
    for (;;) {
      if (!::WinHttpReadData(handle_, call_->buffer.data(), static_cast<DWORD>(call_->buffer.size()), nullptr))
        fail_with(::GetLastError(), true);
      DWORD n = await(WINHTTP_CALLBACK_STATUS_READ_COMPLETE, true);
      if (n == 0) {
        // WinHTTP may end a body whose connection closed early as if it were whole.
        if (expected_ && received_ < *expected_ && !bodiless_)
          throw Failure{"Transferred a partial file: transfer closed with " + std::to_string(*expected_ - received_) +
                        " bytes remaining to read"};
        return out;
      }
      received_ += n;
      if (received_ > limit) {
        *overflow = true;
        return out;
      }
      if (keep) out.append(call_->buffer.data(), n);
    }
  }

 private:
  long long remaining_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
  }
  long elapsed_ms() const {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
  }

  [[noreturn]] void fail_with(DWORD error, bool reading_body = false) {
    if (error == ERROR_WINHTTP_OPERATION_CANCELLED && request_.cancel && request_.cancel->is_set())
      throw Error("petición cancelada");
    throw Failure{error_text(error, *target_, elapsed_ms(), received_, expected_, reading_body, call_->certificate_problems.load())};
  }

  // Waits for WinHTTP to finish the operation under way, looking at the cancel flag, the
  // abort check and the deadline a few times a second. Returns the bytes of a read.
  DWORD await(DWORD wanted, bool reading_body) {
    for (;;) {
      long long left = remaining_ms();
      DWORD wait = static_cast<DWORD>(std::clamp<long long>(left, 0, CANCEL_POLL_MS));
      ::WaitForSingleObject(call_->done, wait);
      {
        std::lock_guard lock(call_->mutex);
        if (call_->completed) {
          call_->completed = false;
          if (call_->status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) fail_with(call_->error, reading_body);
          if (call_->status == wanted) return call_->bytes;
        }
      }
      if (request_.cancel && request_.cancel->is_set()) throw Error("petición cancelada");
      if (request_.abort_if && request_.abort_if()) throw Error("petición abortada");
      if (remaining_ms() <= 0) throw Failure{timeout_text(elapsed_ms(), received_, expected_)};
    }
  }

  const Request& request_;
  Clock::time_point start_;
  Clock::time_point deadline_;
  Call* call_;
  HINTERNET handle_ = nullptr;
  const Target* target_ = nullptr;
  std::size_t received_ = 0;
  std::optional<unsigned long long> expected_;
  bool bodiless_ = false;
};

bool is_redirect(long status) {
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

long connections_opened_by_this_thread() { return handles().connections; }

void close_connections_of_this_thread() { handles().close(); }

Response perform(const Request& request) {
  std::string method = checked_method(request);
  auto& h = handles();
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(timeout_ms(request.timeout_sec));

  std::string url = request.url;
  std::optional<std::string> body = request.body;
  Target first;
  std::optional<std::string> authorization;
  int redirects = 0;
  try {
    first = parse_target(url);
    if (request.auth) {
      authorization = "Basic " + base64(request.auth->username + ":" + request.auth->password);
    } else if (first.user) {
      authorization = "Basic " + base64(*first.user + ":" + first.password.value_or(""));
    }
    Target target = first;
    for (;;) {
      HINTERNET connection = h.connection(target);
      if (!connection) throw Error("no se pudo iniciar el cliente HTTP");
      Hop hop(request, start, deadline);
      long status = 0;
      try {
        // Credentials go only to the host they were given for, not to where it redirects.
        bool same_host = target.https == first.https && target.host == first.host && target.port == first.port;
        status = hop.send(connection, target, method, body, same_host ? authorization : std::nullopt);
      } catch (...) {
        h.connections += hop.connects();
        throw;
      }
      h.connections += hop.connects();
      std::optional<std::string> location = is_redirect(status) ? hop.location() : std::nullopt;
      if (location) {
        if (redirects >= MAX_REDIRECTS)
          throw Failure{"Number of redirects hit maximum amount: Maximum (" + std::to_string(MAX_REDIRECTS) +
                        ") redirects followed"};
        bool drained_too_much = false;  // the connection is then dropped with the hop
        hop.read_body(request.max_body_bytes, false, &drained_too_much);
        std::string next = resolve_location(url, *location);
        if (!is_http_url(next))
          throw Failure{"Unsupported protocol: Protocol \"" + scheme_of(next) + "\" not supported or disabled in libcurl"};
        // A POST that is redirected with 301, 302 or 303 becomes a GET, and anything but a HEAD
        // on a 303: what browsers do, and libcurl.
        if ((method == "POST" && (status == 301 || status == 302)) || (status == 303 && method != "HEAD")) {
          method = "GET";
          body.reset();
        }
        url = next;
        target = parse_target(url);
        ++redirects;
        continue;
      }
      Response response;
      response.status = status;
      bool overflow = false;
      // WinHTTP knows a HEAD reply has no body: the read ends at once and frees the connection.
      response.body = hop.read_body(request.max_body_bytes, true, &overflow);
      if (overflow) throw Error("respuesta demasiado grande");
      return response;
    }
  } catch (const Failure& failure) {
    throw Error(redact(failure.text, request));
  } catch (const Error& error) {
    throw Error(redact(error.what(), request));
  }
}

}  // namespace velarix::net
