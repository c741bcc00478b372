#pragma once
// DDP datagrams as the connector sends them: a 10-byte header and the frame, one datagram per
// frame. The builders are pure; DdpSender does the sending.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/udp.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/log_sink.hpp"

namespace velarix::devices {

inline constexpr int DDP_PORT_DEFAULT = 4048;
inline constexpr std::size_t DDP_HEADER_LEN = 10;
// Version 1 in the top two bits; push, query, reply, storage and time-code flags all clear.
inline constexpr std::uint8_t DDP_FLAGS_V1 = 0x40;
inline constexpr std::uint8_t DDP_DATA_TYPE = 0x01;
inline constexpr std::uint8_t DDP_DESTINATION_ID = 0x00;
inline constexpr std::int64_t DDP_BYTES_PER_LED = 3;
// A datagram carries at most 65,507 bytes of UDP payload, the header included: a frame of more
// LEDs can never be sent, and building one that a hostile device claims would only exhaust
// memory.
inline constexpr std::int64_t DDP_MAX_LEDS = (65507 - static_cast<std::int64_t>(DDP_HEADER_LEN)) / DDP_BYTES_PER_LED;
// The error of a frame longer than that.
std::string too_many_leds(std::int64_t leds);
// The "DDP udp" line of the sender and the "DDP send" line of the `ddp_send` action come at
// most this often each.
inline constexpr double DDP_LOG_INTERVAL_SEC = 0.5;
// The header's data offset in bytes for a frame starting at `first_led`: negative starts
// count as 0, and only the low 32 bits are kept.
std::uint32_t ddp_byte_offset(std::int64_t first_led);

// Byte 1 is the low byte of the wall-clock milliseconds; the length keeps its low 16 bits.
std::array<std::uint8_t, DDP_HEADER_LEN> build_ddp_header(std::int64_t now_ms, std::uint32_t byte_offset,
                                                          std::size_t data_len);
std::vector<std::uint8_t> build_ddp_packet(std::int64_t now_ms, std::uint32_t byte_offset,
                                           std::span<const std::uint8_t> data);

// The frame of a `ddp_send` command's "data": an object's "base64", a text after "base64:"
// (both fail with the decoder's text), or a bare Base64 text (none when it does not decode).
// None for anything else.
std::optional<std::vector<std::uint8_t>> decode_ddp_data(const Json& data);

// Sends frames as DDP datagrams, each from the sending thread's own socket. The "DDP udp" line
// goes to the log at most every DDP_LOG_INTERVAL_SEC.
class DdpSender {
 public:
  DdpSender(LogSink log, const WallClock& clock, net::HostCache::Resolver resolver = net::resolve_ipv4);

  // One datagram with `data` at LED `first_led` to host:port. Fails for a port outside 0-65535,
  // an empty host, a name that does not resolve or a datagram that cannot be sent; a failed send
  // logs nothing.
  void send_udp(const std::string& host, std::int64_t port, std::int64_t first_led, std::span<const std::uint8_t> data);

 private:
  LogSink log_;
  const WallClock& clock_;
  net::HostCache hosts_;
  // Wall-clock seconds of the last "DDP udp" line; senders on any thread take turns through it.
  std::atomic<double> last_ddp_udp_log_{0.0};
};

}  // namespace velarix::devices
