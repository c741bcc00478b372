/*
 * Relays HTTP messages between a client and a server on loopback and damages chosen replies on the
 * way. An acceptor thread starts one thread per client connection, which reads a whole request,
 * answers it locally or sends it on over its own upstream connection, and reads the whole reply
 * before deciding what to pass back. Fault counts, routes, threads and open sockets are shared
 * under mutex_. Teardown shuts sockets down to wake blocked threads, then joins them.
 */
#include "support/fault_proxy.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace velarix::test {

using sock::Socket;

namespace {

// One send may take only part of the data, so the loop continues from what was accepted; false can
// follow a partial send.
bool send_all(Socket fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    long n = sock::send_some(fd, data.data() + sent, data.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until `buffer` holds a whole header block; false when the peer closed first.
bool read_headers(Socket fd, std::string& buffer, std::size_t& header_end) {
  char chunk[65536];
  for (;;) {
    header_end = buffer.find("\r\n\r\n");
    if (header_end != std::string::npos) {
      header_end += 4;
      return true;
    }
    long n = sock::recv_some(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::optional<std::size_t> content_length(const std::string& headers) {
  std::string l = lower(headers);
  // The CRLF ties the match to the start of a header line; the 17 skipped characters are that CRLF
  // plus the 15 of name and colon.
  auto at = l.find("\r\ncontent-length:");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<std::size_t>(std::stoull(l.substr(at + 17)));
}

// One whole HTTP message (headers and a Content-Length body) off `fd`, or none when it closed.
// Without a length the body runs to the end of the connection (HTTP/1.0 style replies).
std::optional<std::pair<std::string, std::string>> read_message(Socket fd, std::string& buffer) {
  std::size_t header_end = 0;
  if (!read_headers(fd, buffer, header_end)) return std::nullopt;
  std::string headers = buffer.substr(0, header_end);
  if (lower(headers).find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    // Taken apart here and passed on with a length, like every other reply.
    std::string body;
    std::size_t pos = header_end;
    char chunk[65536];
    for (;;) {
      std::size_t eol = buffer.find("\r\n", pos);
      if (eol != std::string::npos) {
        // For "5\r\nhello\r\n" at pos 0, eol is 1 and size 5, so 10 bytes are needed and pos moves
        // to 10. An incomplete chunk is parsed again after the next read.
        std::size_t size = std::stoul(buffer.substr(pos, eol - pos), nullptr, 16);
        if (buffer.size() >= eol + 2 + size + 2) {
          body += buffer.substr(eol + 2, size);
          pos = eol + 2 + size + 2;
          if (size == 0) break;
          continue;
        }
      }
      long n = sock::recv_some(fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    buffer.erase(0, pos);
    std::string l = lower(headers);
    auto at = l.find("\r\ntransfer-encoding:");
    // Cuts from the CRLF before the header up to the one after it. Offsets from the lowered copy
    // fit because lowering keeps the length.
    headers.erase(at, headers.find("\r\n", at + 2) - at);
    return std::make_pair(headers, body);
  }
  auto length = content_length(headers);
  // A request without a length has no body; a reply without one runs to the end.
  bool to_close = !length && headers.rfind("HTTP/", 0) == 0;
  std::size_t want = header_end + length.value_or(0);
  char chunk[65536];
  while (to_close || buffer.size() < want) {
    long n = sock::recv_some(fd, chunk, sizeof chunk);
    if (n <= 0) {
      if (to_close) break;
      return std::nullopt;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  std::size_t body_len = length ? *length : to_close ? buffer.size() - header_end : 0;
  std::string body = buffer.substr(header_end, body_len);
  // Bytes past this message stay in the buffer for the next call on the same connection.
  buffer.erase(0, header_end + body_len);
  return std::make_pair(headers, body);
}

std::string with_length(std::string headers, std::size_t length) {
  std::string l = lower(headers);
  auto at = l.find("\r\ncontent-length:");
  if (at != std::string::npos) {
    auto end = headers.find("\r\n", at + 2);
    headers.erase(at, end - at);
  }
  // The block ends in an empty line, so inserting two characters before its end puts the field
  // after the last header and ahead of that empty line.
  headers.insert(headers.size() - 2, "Content-Length: " + std::to_string(length) + "\r\n");
  return headers;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

// Whether a poll body holds more than pings and no-ops.
bool carries_packets(const std::string& body) {
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('\x1e', start);
    std::string packet = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Packets are split at \x1e: "2\x1e6" gives "2" and "6" and ends in false, while "2\x1e42[]"
    // returns true at its second packet.
    if (packet != "2" && packet != "6") return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

Socket connect_upstream(int port) {
  Socket fd = sock::open(SOCK_STREAM);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd == sock::INVALID || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    sock::close(fd);
    return sock::INVALID;
  }
  return fd;
}

}  // namespace

FaultProxy::FaultProxy(int upstream_port) : upstream_port_(upstream_port) {
  listen_fd_ = sock::open(SOCK_STREAM);
  sock::reuse_port_after_close(listen_fd_);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!sock::bind_ipv4(listen_fd_, addr) || ::listen(listen_fd_, 64) != 0) {
    sock::close(listen_fd_);
    throw std::runtime_error("fault proxy cannot listen");
  }
  port_ = sock::local_port(listen_fd_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FaultProxy::~FaultProxy() {
  // Set before the acceptor is joined; after that join no new connection can be added, so the list
  // taken below is complete.
  stopping_ = true;
  sock::shutdown_both(listen_fd_);
  if (acceptor_.joinable()) acceptor_.join();
  sock::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (Socket fd : open_fds_) sock::shutdown_both(fd);
    threads.swap(connections_);
  }
  // Joined without the lock, because each serving thread takes mutex_ in forget_fd on its way out.
  for (auto& t : threads) t.join();
}

void FaultProxy::fail_polls(int count, int status) {
  std::lock_guard lock(mutex_);
  // Replaces whatever count was left instead of adding to it.
  fail_polls_ = count;
  fail_status_ = status;
}

void FaultProxy::truncate_polls(int count) {
  std::lock_guard lock(mutex_);
  truncate_polls_ = count;
}

void FaultProxy::close_mid_body(int count) {
  std::lock_guard lock(mutex_);
  close_mid_body_ = count;
}

void FaultProxy::raw_route(const std::string& path, int status, const std::string& body) {
  std::lock_guard lock(mutex_);
  routes_[path] = Route{status, body};
}

void FaultProxy::accept_loop() {
  while (!stopping_) {
    if (!sock::readable(listen_fd_, 100)) continue;
    Socket client = sock::accept(listen_fd_);
    if (client == sock::INVALID) continue;
    // Socket and thread are recorded under one lock, so serve cannot remove the descriptor before
    // it is listed.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      sock::close(client);
      break;
    }
    open_fds_.push_back(client);
    connections_.emplace_back([this, client] { serve(client); });
  }
}

void FaultProxy::serve(Socket client) {
  Socket upstream = sock::INVALID;
  std::string from_client, from_upstream;
  auto forget_fd = [this](Socket fd) {
    std::lock_guard lock(mutex_);
    // Removal and close share the lock, so the destructor cannot shut down a number that was
    // already closed and handed to another socket.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    sock::close(fd);
  };
  while (!stopping_) {
    auto request = read_message(client, from_client);
    if (!request) break;
    const std::string& head = request->first;
    std::string line = head.substr(0, head.find("\r\n"));
    // For "GET /socket.io/?EIO=4&sid=a HTTP/1.1" target becomes "/socket.io/?EIO=4&sid=a" and path
    // "/socket.io/". A GET without "sid=", such as an opening handshake, is not a poll.
    std::string target = line.substr(line.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    std::string path = target.substr(0, target.find('?'));
    bool poll = line.rfind("GET ", 0) == 0 && path.rfind("/socket.io", 0) == 0 && target.find("sid=") != std::string::npos;

    std::optional<Route> route;
    bool fail = false, truncate = false, cut_off = false;
    int status = 500;
    {
      // Checking and using up the count is one locked step, so two connections cannot spend the
      // same fault. The lock is released before any network I/O.
      std::lock_guard lock(mutex_);
      if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
      if (poll && fail_polls_ > 0) {
        --fail_polls_;
        fail = true;
        status = fail_status_;
      }
    }
    if (route || fail) {
      int s = route ? route->status : status;
      std::string body = route ? route->body : "";
      // Counted before sending, so a client that has the reply also finds it in faults_done().
      if (fail) ++faults_done_;
      if (!send_all(client, "HTTP/1.1 " + std::to_string(s) + " " + reason(s) + "\r\nContent-Type: text/plain\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
        break;
      continue;
    }

    // Opened on the first request that needs it, then kept for this client's later ones. Listing
    // it lets the destructor wake a blocked read.
    if (upstream == sock::INVALID) {
      upstream = connect_upstream(upstream_port_);
      if (upstream == sock::INVALID) break;
      std::lock_guard lock(mutex_);
      open_fds_.push_back(upstream);
    }
    if (!send_all(upstream, head + request->second)) break;
    auto reply = read_message(upstream, from_upstream);
    if (!reply) break;
    std::string body = reply->second;
    if (poll && carries_packets(body)) {
      std::lock_guard lock(mutex_);
      // At most one of the two faults is spent on a reply, truncation first; polls with only pings
      // or no-ops leave both counts alone.
      if (truncate_polls_ > 0) {
        --truncate_polls_;
        truncate = true;
      } else if (close_mid_body_ > 0) {
        --close_mid_body_;
        cut_off = true;
      }
    }
    if (truncate) {
      ++faults_done_;
      // An 11-byte body is cut to 5 and announced as 5, so the client sees a complete message.
      body.resize(body.size() / 2);
      if (!send_all(client, with_length(reply->first, body.size()) + body)) break;
    } else if (cut_off) {
      ++faults_done_;
      // Here 11 bytes are announced but 5 sent; leaving the loop closes the connection, so the
      // client misses the other 6.
      send_all(client, with_length(reply->first, body.size()) + body.substr(0, body.size() / 2));
      break;
    } else if (!send_all(client, with_length(reply->first, body.size()) + body)) {
      break;
    }
  }
  forget_fd(client);
  if (upstream != sock::INVALID) forget_fd(upstream);
}

}  // namespace velarix::test
