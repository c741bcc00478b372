// Batches of datagrams on Linux: one sendmmsg for as many as the kernel takes at once, and
// datagrams of one size to one address handed over as one buffer that the kernel cuts up
// (UDP segmentation offload), so a device's segments cross the stack once, not once each.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "net/udp_batch.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace velarix::net {

namespace {
// Room for a pass of many segments at once on the way out; the default would fail frames of a
// large pass while the first ones are still being handed to the devices.
constexpr int BATCH_SEND_BUFFER = 1 << 20;
// What the kernel cuts at most from one buffer, and the largest piece that still fits an
// Ethernet frame: the kernel refuses to cut pieces that a link would have to fragment.
constexpr std::size_t SEGMENTS_PER_BUFFER = 64;
constexpr std::size_t SEGMENT_MAX_BYTES = 1472;
constexpr std::size_t UDP_PAYLOAD_MAX = 65507;
struct Slot {
  mmsghdr header;
  iovec data;
  sockaddr_in to;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))];
  std::size_t first, count;  // the items it carries
};
// Whether the kernel cuts buffers for us; found out at the first refusal.
std::atomic<bool> g_segmentation{true};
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
  scratch_.resize((items_.size() - from) * sizeof(Slot));
  auto* slots = reinterpret_cast<Slot*>(scratch_.data());
  std::size_t count = 0;
  for (std::size_t i = from; i < items_.size();) {
    const Item& item = items_[i];
    std::size_t n = 1;
    if (g_segmentation && item.size <= SEGMENT_MAX_BYTES) {
      std::size_t most = std::min(SEGMENTS_PER_BUFFER, UDP_PAYLOAD_MAX / item.size);
      while (i + n < items_.size() && n < most && items_[i + n].address == item.address &&
             items_[i + n].port == item.port && items_[i + n].size == item.size)
        ++n;
    }
    Slot& s = slots[count++];
    std::memset(&s, 0, sizeof s);
    s.first = i;
    s.count = n;
    s.to.sin_family = AF_INET;
    s.to.sin_port = htons(item.port);
    s.to.sin_addr.s_addr = item.address;
    // Items are laid out one after the other, so a run of them is one buffer.
    s.data.iov_base = bytes_.data() + item.offset;
    s.data.iov_len = item.size * n;
    s.header.msg_hdr.msg_name = &s.to;
    s.header.msg_hdr.msg_namelen = sizeof s.to;
    s.header.msg_hdr.msg_iov = &s.data;
    s.header.msg_hdr.msg_iovlen = 1;
    if (n > 1) {
      s.header.msg_hdr.msg_control = s.control;
      s.header.msg_hdr.msg_controllen = sizeof s.control;
      cmsghdr* c = CMSG_FIRSTHDR(&s.header.msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      std::uint16_t piece = static_cast<std::uint16_t>(item.size);
      std::memcpy(CMSG_DATA(c), &piece, sizeof piece);
    }
    i += n;
  }
  // An unconnected socket is told nothing of a device's refusals, so one device's errors never
  // show up on another's frames.
  int sent = ::sendmmsg(static_cast<int>(socket_), &slots[0].header, static_cast<unsigned>(count), MSG_DONTWAIT);
  if (sent > 0) {
    const Slot& last = slots[sent - 1];
    return last.first + last.count;
  }
  int err = errno;
  const Slot& refused = slots[0];
  if (refused.count > 1 && (err == EINVAL || err == EIO || err == ENOPROTOOPT || err == EOPNOTSUPP)) {
    // This system or route does not cut buffers: send them whole from here on.
    g_segmentation = false;
    return from;
  }
  for (std::size_t k = 0; k < refused.count; ++k) failed(refused.first + k, "envío UDP: " + std::system_category().message(err));
  if (err == EBADF || err == ENOTSOCK) {
    ::close(static_cast<int>(socket_));
    socket_ = -1;
  }
  return refused.first + refused.count;
}

}  // namespace velarix::net
