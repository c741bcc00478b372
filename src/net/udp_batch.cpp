/*
 * Packs datagrams into one buffer, then repeats send_some until the position it returns passes the
 * last item.
 */
#include "net/udp_batch.hpp"

namespace velarix::net {

std::span<std::uint8_t> DatagramBatch::add(std::uint32_t address, std::uint16_t port, std::size_t size) {
  std::size_t offset = bytes_.size();
  bytes_.resize(offset + size);
  // The offset stays good when a later resize moves bytes_.
  items_.push_back({address, port, offset, size});
  return {bytes_.data() + offset, size};
}

void DatagramBatch::send(const Failed& failed) {
  std::size_t from = 0;
  while (from < items_.size()) from = send_some(from, failed);
  items_.clear();
  bytes_.clear();
}

}  // namespace velarix::net
