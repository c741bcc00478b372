/*
 * Gives the POSIX socket calls the shape the tests share across systems. Descriptors from open()
 * and accept() are close-on-exec from the moment they exist, so a program started on another
 * thread gets no copy. Sends and receives are repeated when a signal interrupts them and otherwise
 * return the system's own result.
 */
#include "support/sockets.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace velarix::test::sock {

Socket open(int type) { return ::socket(AF_INET, type | SOCK_CLOEXEC, 0); }

void close(Socket s) {
  if (s >= 0) ::close(s);
}

void shutdown_both(Socket s) { ::shutdown(s, SHUT_RDWR); }

bool readable(Socket s, int timeout_ms) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

long send_some(Socket s, const void* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::send(s, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

long recv_some(Socket s, void* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(s, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

Socket accept(Socket listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

bool set_int_option(Socket s, int level, int name, int value) {
  return ::setsockopt(s, level, name, &value, sizeof value) == 0;
}

void reuse_port_after_close(Socket s) { set_int_option(s, SOL_SOCKET, SO_REUSEADDR, 1); }

bool bind_ipv4(Socket s, const sockaddr_in& addr) {
  return ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// After a bind to port 0 this is how the port the system chose is learned; 0 stands for a failure.
int local_port(Socket s) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace velarix::test::sock
