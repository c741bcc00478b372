// Batches of datagrams on Linux: one sendmmsg for as many as the kernel takes at once.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "net/udp_batch.hpp"

namespace velarix::net {

namespace {
// Room for a pass of many segments at once on the way out; the default would fail frames of a
// large pass while the first ones are still being handed to the devices.
constexpr int BATCH_SEND_BUFFER = 1 << 20;
struct Slot {
  mmsghdr header;
  iovec data;
  sockaddr_in to;
};
}  // namespace

DatagramBatch::~DatagramBatch() {
  if (socket_ >= 0) ::close(static_cast<int>(socket_));
}

void DatagramBatch::open() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::runtime_error("socket UDP: " + std::system_category().message(errno));
  // Nothing is ever read from it: whatever a device sends back only needs to take little room.
  int small = 1, large = BATCH_SEND_BUFFER;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
  socket_ = fd;
}

std::size_t DatagramBatch::send_some(std::size_t from, const Failed& failed) {
  if (socket_ < 0) {
    try {
      open();
    } catch (const std::exception& e) {
      for (std::size_t i = from; i < items_.size(); ++i) failed(i, e.what());
      return items_.size();
    }
  }
  std::size_t count = items_.size() - from;
  scratch_.resize(count * sizeof(Slot));
  auto* slots = reinterpret_cast<Slot*>(scratch_.data());
  for (std::size_t k = 0; k < count; ++k) {
    const Item& item = items_[from + k];
    Slot& s = slots[k];
    s = Slot{};
    s.to.sin_family = AF_INET;
    s.to.sin_port = htons(item.port);
    s.to.sin_addr.s_addr = item.address;
    s.data.iov_base = bytes_.data() + item.offset;
    s.data.iov_len = item.size;
    s.header.msg_hdr.msg_name = &s.to;
    s.header.msg_hdr.msg_namelen = sizeof s.to;
    s.header.msg_hdr.msg_iov = &s.data;
    s.header.msg_hdr.msg_iovlen = 1;
  }
  // An unconnected socket is told nothing of a device's refusals, so one device's errors never
  // show up on another's frames.
  int sent = ::sendmmsg(static_cast<int>(socket_), &slots[0].header, static_cast<unsigned>(count), MSG_DONTWAIT);
  if (sent > 0) return from + static_cast<std::size_t>(sent);
  int err = errno;
  failed(from, "envio UDP: " + std::system_category().message(err));
  if (err == EBADF || err == ENOTSOCK) {
    ::close(static_cast<int>(socket_));
    socket_ = -1;
  }
  return from + 1;
}

}  // namespace velarix::net
