#pragma once
// Datagrams gathered during a pass and sent together from one socket, with as few system calls
// as the system allows (one sendmmsg on Linux, a sendto each elsewhere). The socket is opened
// at the first send and never waits for room: a full buffer fails those datagrams instead of
// holding up the loop.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace velarix::net {

class DatagramBatch {
 public:
  DatagramBatch() = default;
  ~DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  // Room for one datagram of `size` bytes to address:port (address in network byte order), to
  // be filled before send(). Valid until the next add or send.
  std::span<std::uint8_t> add(std::uint32_t address, std::uint16_t port, std::size_t size);
  std::size_t size() const { return items_.size(); }

  // Sends every datagram added, in order, then empties the batch (its buffers keep their room).
  // `failed` hears of each datagram that could not be sent, by its position, with the reason.
  using Failed = std::function<void(std::size_t index, const std::string& error)>;
  void send(const Failed& failed);

 private:
  struct Item {
    std::uint32_t address;
    std::uint16_t port;
    std::size_t offset;
    std::size_t size;
  };
  // The system's part: sends items_[from..] and returns how many went, or reports the first
  // that failed through `failed` and returns its position + 1.
  std::size_t send_some(std::size_t from, const Failed& failed);
  void open();

  std::vector<std::uint8_t> bytes_;
  std::vector<Item> items_;
  std::intptr_t socket_ = -1;
  // Scratch of the system's part, kept between sends.
  std::vector<std::uint8_t> scratch_;
};

}  // namespace velarix::net
