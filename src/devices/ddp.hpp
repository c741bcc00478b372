#pragma once
// DDP datagrams as the connector sends them: a 10-byte header and the frame, one datagram per
// frame. The builders are pure; DdpSender does the sending.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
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
// The "DDP udp" and "DDP send" log lines come at most this often each.
inline constexpr double DDP_LOG_INTERVAL_SEC = 0.5;
// The header's data offset in bytes for a frame starting at `first_led`: negative starts
// count as 0, reals are truncated toward zero, and only the low 32 bits are kept.
std::uint32_t ddp_byte_offset(std::int64_t first_led);
// Fails for a start that is not a finite number.
std::uint32_t ddp_byte_offset(double first_led);

// Byte 1 is the low byte of the wall-clock milliseconds; the length keeps its low 16 bits.
std::array<std::uint8_t, DDP_HEADER_LEN> build_ddp_header(std::int64_t now_ms, std::uint32_t byte_offset,
                                                          std::size_t data_len);
std::vector<std::uint8_t> build_ddp_packet(std::int64_t now_ms, std::uint32_t byte_offset,
                                           std::span<const std::uint8_t> data);

// The frame of a `ddp_send` command's "data": an object's "base64", a text after "base64:"
// (both fail with the decoder's text), or a bare Base64 text (none when it does not decode).
// None for anything else.
std::optional<std::vector<std::uint8_t>> decode_ddp_data(const Json& data);

// The text a log line shows for a starting LED: integers without a fraction.
std::string offset_text(double first_led);

// Sends frames as DDP datagrams and carries out the `ddp_send` command. The "DDP udp" and
// "DDP send" lines go to the log at most every DDP_LOG_INTERVAL_SEC each.
class DdpSender {
 public:
  DdpSender(LogSink log, const WallClock& clock, net::HostCache::Resolver resolver = net::resolve_ipv4);

  // One datagram with `data` at LED `offset` (reals truncated, negatives as 0) to host:port.
  void send_udp(const std::string& host, std::int64_t port, double offset, std::span<const std::uint8_t> data);
  // The `ddp_send` action: {"sent": true}, or an error with its short text.
  Json ddp_send(const Json* device, const Json& command);

  // Wall-clock seconds of the last line of each kind (tests).
  std::atomic<double> last_ddp_log{0.0};
  std::atomic<double> last_ddp_udp_log{0.0};

 private:
  void send_frame(const std::string& host, std::int64_t port, std::uint32_t byte_offset, const std::string& shown_offset,
                  std::span<const std::uint8_t> data);

  LogSink log_;
  const WallClock& clock_;
  net::HostCache hosts_;
};

}  // namespace velarix::devices
