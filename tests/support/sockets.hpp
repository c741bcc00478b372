#pragma once
// The few socket calls that differ between BSD sockets and Winsock, so the fake devices and the
// fault proxy are written once. IPv4 only, as the tests use it.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <cstddef>

namespace velarix::test::sock {

#ifdef _WIN32
using Socket = SOCKET;
inline const Socket INVALID = INVALID_SOCKET;
#else
using Socket = int;
inline const Socket INVALID = -1;
#endif

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) that no child process inherits; INVALID when
// none could be made. Starts Winsock on first use.
Socket open(int type);
void close(Socket s);
// Ends both directions, waking a thread blocked on the socket.
void shutdown_both(Socket s);
// Whether the socket has something to read within `timeout_ms`.
bool readable(Socket s, int timeout_ms);
// One send or receive, retried when interrupted; <= 0 when the connection is gone. A send to a
// closed peer fails instead of raising SIGPIPE.
long send_some(Socket s, const void* data, std::size_t size);
long recv_some(Socket s, void* data, std::size_t size);
// A connection waiting on a listening socket, not inherited either; INVALID when none.
Socket accept(Socket listener);
// setsockopt with an int value.
bool set_int_option(Socket s, int level, int name, int value);
// A listener that may bind a port whose last connections are still closing (SO_REUSEADDR on
// BSD sockets; Winsock allows that by default, and its SO_REUSEADDR would mean port sharing).
void reuse_port_after_close(Socket s);
bool bind_ipv4(Socket s, const sockaddr_in& addr);
// The port the socket is bound to.
int local_port(Socket s);

}  // namespace velarix::test::sock
