/*
 * Builds the text of a plain GET from a URL and parses the reply as its bytes arrive, in pieces of
 * any size. feed() is a state machine: it gathers the head, head_done() picks how the body is
 * delimited, and the later phases consume it until done or failed. The phase, the partial line and
 * the remaining count live in the reader between calls, so reset() must come before each new
 * reply. A body without a length ends only through end_of_stream().
 */
#include "net/http_reply.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "net/url.hpp"

namespace velarix::net {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The casts matter: tolower is undefined for a negative char, which a byte above 0x7f can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value names `token`.
bool has_token(std::string_view value, std::string_view token) {
  // For "keep-alive, Close" the first pass compares "keep-alive", the second "Close", trimmed and
  // without regard to case.
  while (!value.empty()) {
    auto comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Brackets are not in the set, so an IPv6 host such as "[::1]" makes http_get_target return
// nothing.
bool host_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'; }

}  // namespace

std::optional<HttpTarget> http_get_target(const std::string& url) {
  constexpr std::string_view scheme = "http://";
  // Compared exactly, so a scheme in capitals is turned down as well.
  if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  std::string_view rest = std::string_view(url).substr(scheme.size());
  rest = rest.substr(0, rest.find('#'));
  // The path is copied into the request as it stands; a space or line break in it would split the
  // request line or add a header.
  for (char c : rest)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return std::nullopt;
  auto authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  HttpTarget t;
  std::string authorization;
  // The last @ ends the user info and the first colon in it ends the user name: "u:p@q@lamp" gives
  // user "u", password "p@q" and host "lamp".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    auto colon = info.find(':');
    std::string user = percent_decode(info.substr(0, colon));
    std::string password = colon == std::string_view::npos ? "" : percent_decode(info.substr(colon + 1));
    authorization = "Authorization: Basic " + base64(user + ":" + password) + "\r\n";
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority.substr(0, authority.find(':'));
  if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return std::nullopt;
  std::string_view host_and_port = authority;
  if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    std::string_view digits = authority.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The whole text must be a number from 1 to 65535: "80x" stops short of the end, "70000" is
    // out of range, and a bare colon leaves no digits.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535)
      return std::nullopt;
    t.port = static_cast<std::uint16_t>(port);
    // The default port is left out of the Host header: "Lamp:80" is sent as "Lamp", while
    // "Lamp:8080" stays whole.
    if (port == 80) host_and_port = host;
  }
  // Dot segments would be resolved by a full URL reader; such a path is the client's to send.
  std::string target = path.empty() ? "/" : path[0] == '?' ? "/" + std::string(path) : std::string(path);
  // Only the part before the query is checked, so "/a?x=/../b" is accepted and "/a/../b" is not.
  std::string_view only_path = std::string_view(target).substr(0, target.find('?'));
  for (std::string_view dot : {"/./", "/../"})
    if (only_path.find(dot) != std::string_view::npos) return std::nullopt;
  if (only_path.ends_with("/.") || only_path.ends_with("/..")) return std::nullopt;
  t.host.assign(host);
  // One spelling per host, so "Lamp" and "lamp" share an entry in the loop's table of known names.
  for (auto& c : t.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  t.request = "GET " + target + " HTTP/1.1\r\nHost: " + std::string(host_and_port) + "\r\n" + authorization +
              "Accept: */*\r\n\r\n";
  return t;
}

void HttpReplyReader::reset() {
  phase_ = Phase::head;
  head_.clear();
  body_.clear();
  line_.clear();
  remaining_ = 0;
  status_ = 0;
  keep_alive_ = true;
  // KeptGet retries a lost call only while this is false, so it must not carry over from the reply
  // before.
  started_ = false;
  error_.clear();
}

HttpReplyReader::Step HttpReplyReader::fail(std::string why) {
  error_ = std::move(why);
  keep_alive_ = false;
  return Step::failed;
}

HttpReplyReader::Step HttpReplyReader::append(std::string_view bytes) {
  // Tested before appending, so the body does not grow past the bound even for one large piece.
  if (body_.size() + bytes.size() > max_body_) return fail("respuesta demasiado grande");
  body_.append(bytes);
  return Step::more;
}

// Step::more means that a body follows, or, with the phase still at head, that an interim reply
// was skipped. Step::done means there is no body to wait for.
HttpReplyReader::Step HttpReplyReader::head_done() {
  std::string_view head = head_;
  auto eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  // "HTTP/1.1 200 OK"
  if (status_line.size() < 12 || status_line.compare(0, 7, "HTTP/1.") != 0 || status_line[8] != ' ')
    return fail("respuesta HTTP inválida");
  // In "HTTP/1.1 200 OK" index 7 is the minor version, 8 the space and 9 to 11 the status digits,
  // hence the minimum of 12 characters.
  bool http10 = status_line[7] == '0';
  long status = 0;
  for (std::size_t k = 9; k < 12; ++k) {
    if (!std::isdigit(static_cast<unsigned char>(status_line[k]))) return fail("respuesta HTTP inválida");
    status = status * 10 + (status_line[k] - '0');
  }
  bool chunked = false, has_length = false, close = false, keep = false;
  std::uint64_t length = 0;
  std::string_view headers = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!headers.empty()) {
    auto end = headers.find("\r\n");
    std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
    if (iequals(name, "Content-Length")) {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // A repeated length is accepted if it has the same value; two different ones would leave the
      // end of the body in doubt.
      if (value.empty() || ec != std::errc() || p != value.data() + value.size() || (has_length && n != length))
        return fail("respuesta HTTP inválida");
      has_length = true;
      length = n;
    } else if (iequals(name, "Transfer-Encoding")) {
      chunked = has_token(value, "chunked");
    } else if (iequals(name, "Connection")) {
      if (has_token(value, "close")) close = true;
      if (has_token(value, "keep-alive")) keep = true;
    }
  }
  if (status >= 100 && status < 200) {
    if (status == 101) return fail("respuesta HTTP inválida");
    // The phase stays at head, so feed() goes on with the bytes after the interim reply as a new
    // head.
    head_.clear();  // an interim reply: the real one follows
    return Step::more;
  }
  status_ = status;
  // HTTP/1.0 keeps the connection only when asked to; 1.1 unless told to close.
  keep_alive_ = http10 ? keep && !close : !close;
  // These replies have no body whatever their headers say, so this comes before the length is
  // looked at.
  if (status == 204 || status == 304) {
    phase_ = Phase::done;
    return Step::done;
  }
  // Chunks take precedence over a Content-Length sent along with them.
  if (chunked) {
    phase_ = Phase::chunk_size;
  } else if (has_length) {
    // Checked before reserve(), so a huge announced length does not lead to a huge allocation.
    if (length > max_body_) return fail("respuesta demasiado grande");
    body_.reserve(length);
    remaining_ = length;
    phase_ = Phase::body_length;
    // Finished here, because feed() would otherwise wait for bytes that are not coming.
    if (length == 0) {
      phase_ = Phase::done;
      return Step::done;
    }
  } else {
    // Delimited by the end of the connection, which then cannot serve another request.
    keep_alive_ = false;
    phase_ = Phase::body_to_close;
  }
  return Step::more;
}

HttpReplyReader::Step HttpReplyReader::feed(std::string_view bytes, std::size_t& used) {
  used = 0;
  if (!bytes.empty()) started_ = true;
  // A partial line stays in out and is continued by the next feed(). If "1A" and CR come first and
  // LF later, the CR is still dropped, as it is tested on the joined line.
  auto take_line = [&](std::string& out) {
    // A line up to LF, its CR dropped; false when more bytes are needed.
    auto lf = bytes.find('\n', used);
    if (lf == std::string_view::npos) {
      out.append(bytes.substr(used));
      used = bytes.size();
      return false;
    }
    out.append(bytes.substr(used, lf - used));
    used = lf + 1;
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return true;
  };
  // The second condition makes a call after the end answer done again, with used at 0.
  while (used < bytes.size() || phase_ == Phase::done) {
    switch (phase_) {
      case Phase::head: {
        std::size_t before = head_.size();
        head_.append(bytes.substr(used));
        // The blank line may be split between two reads, so the search backs up three bytes. With
        // 20 bytes held, ending in CR LF CR, and LF arriving, it starts at 17 and finds the mark
        // there; used grows by 17 + 4 - 20 = 1.
        auto end = head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (end == std::string::npos) {
          used = bytes.size();
          if (head_.size() > MAX_HEAD_BYTES) return fail("respuesta HTTP inválida");
          return Step::more;
        }
        used += end + 4 - before;
        head_.resize(end + 2);  // the status line and headers, each ending in CRLF
        if (head_.size() > MAX_HEAD_BYTES) return fail("respuesta HTTP inválida");
        Step s = head_done();
        if (s != Step::more) return s;
        break;
      }
      case Phase::body_length: {
        // Takes no more than the body still lacks; bytes beyond it stay out of used, which is how
        // the caller notices them.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - used));
        if (append(bytes.substr(used, n)) == Step::failed) return Step::failed;
        used += n;
        remaining_ -= n;
        if (remaining_ == 0) {
          phase_ = Phase::done;
          return Step::done;
        }
        break;
      }
      case Phase::chunk_size: {
        if (!take_line(line_)) {
          if (line_.size() > 1024) return fail("respuesta HTTP inválida");
          return Step::more;
        }
        // Extensions after the semicolon are ignored and the rest is hexadecimal: "1A;x=y" means
        // 26 bytes.
        std::string_view size_text = std::string_view(line_).substr(0, line_.find(';'));
        size_text = trim(size_text);
        std::uint64_t size = 0;
        auto [p, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
        if (size_text.empty() || ec != std::errc() || p != size_text.data() + size_text.size())
          return fail("respuesta HTTP inválida");
        line_.clear();
        // The first test keeps the sum in the second from wrapping around for a size near the
        // 64-bit limit.
        if (size > max_body_ || body_.size() + size > max_body_) return fail("respuesta demasiado grande");
        remaining_ = size;
        // A chunk of size 0 is the last one; trailer lines up to a blank one still follow and
        // belong to this reply.
        phase_ = size == 0 ? Phase::trailer : Phase::chunk_data;
        break;
      }
      case Phase::chunk_data: {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - used));
        if (append(bytes.substr(used, n)) == Step::failed) return Step::failed;
        used += n;
        remaining_ -= n;
        if (remaining_ == 0) phase_ = Phase::chunk_end;
        break;
      }
      case Phase::chunk_end: {
        if (!take_line(line_)) return Step::more;
        // Chunk data must be followed directly by a line end; anything else means the announced
        // size was wrong.
        if (!line_.empty()) return fail("respuesta HTTP inválida");
        phase_ = Phase::chunk_size;
        break;
      }
      case Phase::trailer: {
        if (!take_line(line_)) {
          if (line_.size() > MAX_HEAD_BYTES) return fail("respuesta HTTP inválida");
          return Step::more;
        }
        // Trailer fields are read and dropped; the blank line ends the reply.
        bool empty = line_.empty();
        line_.clear();
        if (empty) {
          phase_ = Phase::done;
          return Step::done;
        }
        break;
      }
      case Phase::body_to_close: {
        // Reports more even when everything has come, since only the close tells where this body
        // ends.
        if (append(bytes.substr(used)) == Step::failed) return Step::failed;
        used = bytes.size();
        return Step::more;
      }
      case Phase::done: return Step::done;
    }
  }
  return Step::more;
}

// Inside a counted or chunked body a close is a failure, so a truncated body is not passed on as a
// whole one.
HttpReplyReader::Step HttpReplyReader::end_of_stream() {
  if (phase_ == Phase::done) return Step::done;
  if (phase_ == Phase::body_to_close) {
    phase_ = Phase::done;
    return Step::done;
  }
  return fail(started_ ? "la conexión se cerró a mitad de la respuesta" : "la conexión se cerró sin respuesta");
}

}  // namespace velarix::net
