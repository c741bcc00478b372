#pragma once
// Plain HTTP/1.1 on a kept connection, as the device loop speaks it: the request it writes and
// the reply it reads, byte by byte as they arrive. No I/O here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velarix::net {

// Where a GET of a URL goes: only plain http to a host name or an IPv4 address; anything else
// (https, an IPv6 address, a URL this reader does not take apart) is left to the HTTP client.
struct HttpTarget {
  std::string host;  // lower case, as the URL has it
  std::uint16_t port = 80;
  std::string request;  // the whole request, written once per GET
};
std::optional<HttpTarget> http_get_target(const std::string& url);

// Reads one reply: status line, headers, then a body delimited by Content-Length, by chunks or
// by the end of the connection; interim 1xx replies are skipped. The body is bounded, and so is
// the head.
class HttpReplyReader {
 public:
  static constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
  explicit HttpReplyReader(std::size_t max_body_bytes) : max_body_(max_body_bytes) {}

  enum class Step { more, done, failed };
  // Ready for the next reply; the buffers keep their room.
  void reset();
  // Takes the bytes that came; `used` tells how many belonged to this reply.
  Step feed(std::string_view bytes, std::size_t& used);
  // The peer closed: done when the body ran to the end of the connection.
  Step end_of_stream();

  long status() const { return status_; }
  const std::string& body() const { return body_; }
  // False when the reply or its version asks for the connection to be closed.
  bool keep_alive() const { return keep_alive_; }
  bool started() const { return started_; }
  const std::string& error() const { return error_; }

 private:
  enum class Phase { head, body_length, chunk_size, chunk_data, chunk_end, trailer, body_to_close, done };
  Step fail(std::string why);
  Step head_done();
  Step append(std::string_view bytes);

  std::size_t max_body_;
  Phase phase_ = Phase::head;
  std::string head_;
  std::string body_;
  std::string line_;
  std::uint64_t remaining_ = 0;
  long status_ = 0;
  bool keep_alive_ = true;
  bool started_ = false;
  std::string error_;
};

}  // namespace velarix::net
