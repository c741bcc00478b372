// UDP on POSIX sockets.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "net/udp.hpp"

namespace velarix::net {

std::optional<std::uint32_t> parse_ipv4_literal(const std::string& host) {
  in_addr literal{};
  if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) return literal.s_addr;
  return std::nullopt;
}

std::uint32_t resolve_ipv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found) {
    std::string why = rc == EAI_SYSTEM ? std::system_category().message(errno) : ::gai_strerror(rc);
    if (found) ::freeaddrinfo(found);
    throw std::runtime_error("no se pudo resolver " + host + ": " + why);
  }
  std::uint32_t address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(found);
  return address;
}

namespace {

// One UDP socket per sending thread, opened at its first frame and closed when the thread
// ends. A socket per datagram cost a socket and a close per frame (most of a frame's time) and
// left descriptors in flight by the hundred with many devices; the render workers, the games
// and the command workers each send from their own thread, so none shares a socket.
class ThreadSocket {
 public:
  ThreadSocket() = default;
  ThreadSocket(const ThreadSocket&) = delete;
  ThreadSocket& operator=(const ThreadSocket&) = delete;
  ~ThreadSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() {
    if (fd_ >= 0) return fd_;
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket UDP: " + std::system_category().message(errno));
    // Nothing is ever read from it: whatever a device sends back only needs to take little room.
    int small = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return fd_;
  }
  // After an error that says the descriptor itself is unusable: a new one at the next frame.
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

thread_local ThreadSocket t_udp;

}  // namespace

void send_datagram(std::uint32_t address, std::uint16_t port, std::span<const std::uint8_t> packet) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address;

  int fd = t_udp.get();
  // MSG_DONTWAIT: a full send buffer fails this frame instead of holding up a render loop. An
  // unconnected socket is told nothing of a device's refusals, so one device's errors never
  // show up on another's frames.
  ssize_t sent = ::sendto(fd, packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent >= 0) return;
  int err = errno;
  if (err == EBADF || err == ENOTSOCK) t_udp.drop();
  throw std::runtime_error("envío UDP: " + std::system_category().message(err));
}

}  // namespace velarix::net
