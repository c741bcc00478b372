// Batches of datagrams on Winsock, which has no call for several at once: a sendto each from
// one non-blocking socket.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include "net/udp_batch.hpp"

namespace velarix::net {

namespace {
constexpr int BATCH_SEND_BUFFER = 1 << 20;
std::string wsa_text(int code) { return std::system_category().message(code); }
}  // namespace

DatagramBatch::~DatagramBatch() {
  if (socket_ != -1) ::closesocket(static_cast<SOCKET>(socket_));
}

void DatagramBatch::open() {
  WSADATA data;
  // Balanced by nothing: Winsock stays started for the life of the process, as elsewhere here.
  ::WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) throw std::runtime_error("socket UDP: " + wsa_text(::WSAGetLastError()));
  u_long non_blocking = 1;
  ::ioctlsocket(s, FIONBIO, &non_blocking);
  int small = 1, large = BATCH_SEND_BUFFER;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
  ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&large), sizeof large);
  socket_ = static_cast<std::intptr_t>(s);
}

std::size_t DatagramBatch::send_some(std::size_t from, const Failed& failed) {
  if (socket_ == -1) {
    try {
      open();
    } catch (const std::exception& e) {
      for (std::size_t i = from; i < items_.size(); ++i) failed(i, e.what());
      return items_.size();
    }
  }
  for (std::size_t i = from; i < items_.size(); ++i) {
    const Item& item = items_[i];
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(item.port);
    to.sin_addr.s_addr = item.address;
    int sent = ::sendto(static_cast<SOCKET>(socket_), reinterpret_cast<const char*>(bytes_.data() + item.offset),
                        static_cast<int>(item.size), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent == SOCKET_ERROR) failed(i, "envío UDP: " + wsa_text(::WSAGetLastError()));
  }
  return items_.size();
}

}  // namespace velarix::net
