/*
 * Gives the tests one small set of IPv4 socket calls on top of Winsock. Sockets made or accepted
 * here are kept from child processes, by a creation flag in open and by clearing the inherit flag
 * in accept. Of these functions only open starts Winsock, so it comes before the others.
 */
#include "support/sockets.hpp"

#include <windows.h>

namespace velarix::test::sock {

namespace {

void start_winsock() {
  // A function-local static is initialised once even when threads race, so later calls skip
  // WSAStartup.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

}  // namespace

Socket open(int type) {
  start_winsock();
  // WSA_FLAG_NO_HANDLE_INHERIT: a started program must not keep a test's port open.
  return ::WSASocketW(AF_INET, type, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

void close(Socket s) {
  if (s != INVALID) ::closesocket(s);
}

void shutdown_both(Socket s) { ::shutdown(s, SD_BOTH); }

bool readable(Socket s, int timeout_ms) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, timeout_ms) > 0;
}

long send_some(Socket s, const void* data, std::size_t size) {
  return ::send(s, static_cast<const char*>(data), static_cast<int>(size), 0);
}

long recv_some(Socket s, void* data, std::size_t size) {
  return ::recv(s, static_cast<char*>(data), static_cast<int>(size), 0);
}

Socket accept(Socket listener) {
  Socket s = ::accept(listener, nullptr, nullptr);
  if (s != INVALID) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}

bool set_int_option(Socket s, int level, int name, int value) {
  return ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

void reuse_port_after_close(Socket s) { (void)s; }

bool bind_ipv4(Socket s, const sockaddr_in& addr) {
  return ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

int local_port(Socket s) {
  sockaddr_in addr{};
  int len = sizeof addr;
  // Port 0 stands for failure here; otherwise sin_port arrives in network byte order, hence ntohs.
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace velarix::test::sock
