// UDP on Winsock 2. The texts of failures are the ones the POSIX build gives (the C library's
// words for the same conditions), so a result or a log line reads the same on both systems.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "net/udp.hpp"
#include "net/win32/thread_object.hpp"

namespace velarix::net {

namespace {

// Winsock wants one WSAStartup before any call; a function-local static runs it once, safely
// from any thread, and keeps it for the life of the process.
int winsock_ready() {
  static const int rc = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return rc;
}

std::string system_text(int code) {
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer) {
    int len = ::WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (len > 0) {
      text.resize(static_cast<std::size_t>(len));
      ::WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(), len, nullptr, nullptr);
    }
  }
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

// The resolver's failures in the words of the POSIX build's gai_strerror.
std::string lookup_text(int code) {
  switch (code) {
    case WSAHOST_NOT_FOUND:
    case WSATYPE_NOT_FOUND:
      return "Name or service not known";
    case WSATRY_AGAIN:
      return "Temporary failure in name resolution";
    case WSANO_RECOVERY:
      return "Non-recoverable failure in name resolution";
    case WSANO_DATA:
      return "No address associated with hostname";
    case WSA_NOT_ENOUGH_MEMORY:
      return "Memory allocation failure";
    case WSAEAFNOSUPPORT:
      return "ai_family not supported";
    case WSAEINVAL:
      return "Invalid flags";
    default:
      return system_text(code);
  }
}

// Socket failures in the words of the POSIX build's strerror.
std::string socket_text(int code) {
  switch (code) {
    case WSAEWOULDBLOCK:
      return "Resource temporarily unavailable";
    case WSAENETUNREACH:
      return "Network is unreachable";
    case WSAEHOSTUNREACH:
      return "No route to host";
    case WSAENETDOWN:
      return "Network is down";
    case WSAEMSGSIZE:
      return "Message too long";
    case WSAEACCES:
      return "Permission denied";
    case WSAENOBUFS:
      return "No buffer space available";
    case WSAEADDRNOTAVAIL:
      return "Cannot assign requested address";
    case WSAENOTSOCK:
      return "Socket operation on non-socket";
    case WSAECONNRESET:
      return "Connection reset by peer";
    case WSAECONNREFUSED:
      return "Connection refused";
    case WSAEAFNOSUPPORT:
      return "Address family not supported by protocol";
    case WSAEMFILE:
      return "Too many open files";
    case WSAEINVAL:
      return "Invalid argument";
    default:
      return system_text(code);
  }
}

}  // namespace

// Written out rather than left to InetPton, whose leniency differs between Windows versions
// and Wine: exactly four decimal parts of 0..255 without leading zeros, nothing around them,
// as the POSIX build's inet_pton takes them.
std::optional<std::uint32_t> parse_ipv4_literal(const std::string& host) {
  unsigned char bytes[4] = {0, 0, 0, 0};
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    if (i >= host.size() || host[i] < '0' || host[i] > '9') return std::nullopt;
    unsigned value = 0;
    std::size_t start = i;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9') {
      if (i > start && host[start] == '0') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(host[i] - '0');
      if (value > 255) return std::nullopt;
      ++i;
    }
    bytes[part++] = static_cast<unsigned char>(value);
    if (part < 4) {
      if (i >= host.size() || host[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != host.size()) return std::nullopt;
  std::uint32_t address;
  static_assert(sizeof address == sizeof bytes);
  std::memcpy(&address, bytes, sizeof address);  // network byte order: the bytes as written
  return address;
}

std::uint32_t resolve_ipv4(const std::string& host) {
  if (int rc = winsock_ready(); rc != 0) throw std::runtime_error("no se pudo resolver " + host + ": " + lookup_text(rc));
  // Winsock's ANSI resolver reads names in the system code page; the wide one takes any name.
  // An empty name would be the machine itself to Winsock, and nothing at all to POSIX.
  if (host.empty()) throw std::runtime_error("no se pudo resolver : " + lookup_text(WSAHOST_NOT_FOUND));
  std::wstring wide;
  {
    int len = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, host.data(), static_cast<int>(host.size()), nullptr, 0);
    if (len <= 0) throw std::runtime_error("no se pudo resolver " + host + ": " + lookup_text(WSAHOST_NOT_FOUND));
    wide.resize(static_cast<std::size_t>(len));
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, host.data(), static_cast<int>(host.size()), wide.data(), len);
  }
  // A name with a NUL inside would be cut short by the resolver and look up some other name.
  if (wide.find(L'\0') != std::wstring::npos)
    throw std::runtime_error("no se pudo resolver " + host + ": " + lookup_text(WSAHOST_NOT_FOUND));
  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  ADDRINFOW* found = nullptr;
  int rc = ::GetAddrInfoW(wide.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found || !found->ai_addr) {
    if (rc == 0) rc = WSAHOST_NOT_FOUND;
    if (found) ::FreeAddrInfoW(found);
    throw std::runtime_error("no se pudo resolver " + host + ": " + lookup_text(rc));
  }
  std::uint32_t address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  ::FreeAddrInfoW(found);
  return address;
}

namespace {

// One UDP socket per sending thread, opened at its first frame and closed when the thread
// ends: a socket per datagram would cost more than the send, and no two threads share one.
class ThreadSocket {
 public:
  ThreadSocket() = default;
  ThreadSocket(const ThreadSocket&) = delete;
  ThreadSocket& operator=(const ThreadSocket&) = delete;
  ~ThreadSocket() { drop(); }
  SOCKET get() {
    if (socket_ != INVALID_SOCKET) return socket_;
    if (int rc = winsock_ready(); rc != 0) throw std::runtime_error("socket UDP: " + socket_text(rc));
    SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) throw std::runtime_error("socket UDP: " + socket_text(::WSAGetLastError()));
    // A full send buffer fails the frame instead of holding up a render loop.
    u_long non_blocking = 1;
    ::ioctlsocket(s, FIONBIO, &non_blocking);
    // Nothing is ever read from it: whatever a device sends back only needs to take little room.
    int small = 1;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
    // Windows would otherwise turn one device's "port unreachable" into a failure of a later
    // call on this socket, which may be a frame for another device.
    BOOL report = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
    socket_ = s;
    return socket_;
  }
  // After an error that says the socket itself is unusable: a new one at the next frame.
  void drop() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
};


}  // namespace

void send_datagram(std::uint32_t address, std::uint16_t port, std::span<const std::uint8_t> packet) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = ::htons(port);
  to.sin_addr.s_addr = address;

  SOCKET s = win32::thread_object<ThreadSocket>().get();
  if (packet.size() > 0x7fffffffu) throw std::runtime_error("envío UDP: " + socket_text(WSAEMSGSIZE));
  int sent = ::sendto(s, reinterpret_cast<const char*>(packet.data()), static_cast<int>(packet.size()), 0,
                      reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent != SOCKET_ERROR) return;
  int err = ::WSAGetLastError();
  if (err == WSAENOTSOCK) win32::thread_object<ThreadSocket>().drop();
  throw std::runtime_error("envío UDP: " + socket_text(err));
}

}  // namespace velarix::net
