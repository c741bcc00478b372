/*
 * Turns LED bytes into a DDP datagram and sends it, and separately extracts frame bytes from a
 * command's JSON. The sender resolves the host, has the packet builder put the header in front of
 * the data, and logs only once the datagram is out. Two clocks are in play: a steady one goes to
 * the host lookup, while the wall clock fills the header's time byte and paces the log line.
 */
#include "devices/ddp.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "devices/base64.hpp"
#include "util/json_rules.hpp"
#include "util/log_text.hpp"

namespace velarix::devices {

namespace {

constexpr std::string_view BASE64_PREFIX = "base64:";

}  // namespace

std::string too_many_leds(std::int64_t leds) {
  return "segmento demasiado largo para DDP: " + std::to_string(leds) + " LEDs";
}

std::uint32_t ddp_byte_offset(std::int64_t first_led) {
  // LED 10 starts at byte 30. Without this return, -1 would turn into a huge unsigned value and
  // give the offset 0xFFFFFFFD.
  if (first_led <= 0) return 0;
  // Unsigned arithmetic wraps modulo 2^64, which keeps the low 32 bits exact.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(first_led) * DDP_BYTES_PER_LED);
}

std::array<std::uint8_t, DDP_HEADER_LEN> build_ddp_header(std::int64_t now_ms, std::uint32_t byte_offset,
                                                          std::size_t data_len) {
  // The mask touches only the announced length, so 65,536 bytes would be announced as 0. A frame
  // that fits in one UDP datagram stays below that.
  auto len = static_cast<std::uint16_t>(data_len & 0xFFFF);
  // Offset and length go out most significant byte first: an offset of 300 is written as 00 00 01
  // 2C.
  return {DDP_FLAGS_V1,
          static_cast<std::uint8_t>(static_cast<std::uint64_t>(now_ms) & 0xFF),
          DDP_DATA_TYPE,
          DDP_DESTINATION_ID,
          static_cast<std::uint8_t>(byte_offset >> 24),
          static_cast<std::uint8_t>(byte_offset >> 16),
          static_cast<std::uint8_t>(byte_offset >> 8),
          static_cast<std::uint8_t>(byte_offset),
          static_cast<std::uint8_t>(len >> 8),
          static_cast<std::uint8_t>(len)};
}

std::vector<std::uint8_t> build_ddp_packet(std::int64_t now_ms, std::uint32_t byte_offset,
                                           std::span<const std::uint8_t> data) {
  auto header = build_ddp_header(now_ms, byte_offset, data.size());
  std::vector<std::uint8_t> packet(DDP_HEADER_LEN + data.size());
  std::memcpy(packet.data(), header.data(), DDP_HEADER_LEN);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes. The
  // packet is then the header alone.
  if (!data.empty()) std::memcpy(packet.data() + DDP_HEADER_LEN, data.data(), data.size());
  return packet;
}

std::optional<std::vector<std::uint8_t>> decode_ddp_data(const Json& data) {
  // An object whose "base64" is missing or empty falls through to the text test below and so
  // yields no frame.
  if (data.is_object() && !is_empty(get_or_null(data, "base64"))) {
    const Json& b64 = data["base64"];
    if (!b64.is_string()) throw Base64Error("base64 inválido: no es texto");
    return base64_decode(b64.get_ref<const std::string&>());
  }
  if (!data.is_string()) return std::nullopt;
  const std::string& text = data.get_ref<const std::string&>();
  // The loop drops every occurrence of the prefix, not just the leading one: "base64:AAbase64:BB"
  // is decoded as "AABB".
  if (text.rfind(BASE64_PREFIX, 0) == 0) {
    std::string rest;
    rest.reserve(text.size());
    for (std::size_t pos = 0;;) {
      auto hit = text.find(BASE64_PREFIX, pos);
      rest.append(text, pos, hit == std::string::npos ? std::string::npos : hit - pos);
      if (hit == std::string::npos) break;
      pos = hit + BASE64_PREFIX.size();
    }
    return base64_decode(rest);
  }
  try {
    return base64_decode(text);
  } catch (const Base64Error&) {
    return std::nullopt;  // a bare text that is not Base64 is no data at all
  }
}

namespace {

double monotonic_sec() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

DdpSender::DdpSender(LogSink log, const WallClock& clock, net::HostCache::Resolver resolver)
    : log_(std::move(log)), clock_(clock), hosts_(std::move(resolver)) {}

void DdpSender::send_udp(const std::string& host, std::int64_t port, std::int64_t first_led,
                         std::span<const std::uint8_t> data) {
  // Tested before the cast to 16 bits, which would turn 65536 into port 0.
  if (port < 0 || port > 65535) throw std::runtime_error("puerto fuera de rango: " + std::to_string(port));
  // An empty name would mean "any address", which sends to this very machine.
  if (host.empty()) throw std::runtime_error("host invalido");
  std::uint32_t address = hosts_.lookup(host, monotonic_sec());
  net::send_datagram(address, static_cast<std::uint16_t>(port),
                     build_ddp_packet(clock_.now_ms(), ddp_byte_offset(first_led), data));
  // A send that throws never gets here, so it does not use up a log turn. The logged offset is the
  // LED index as given, not the byte offset in the header.
  if (take_log_turn(last_ddp_udp_log_, clock_.now(), DDP_LOG_INTERVAL_SEC))
    log_("DDP udp host=" + cut_for_log(host) + " port=" + std::to_string(port) + " bytes=" + std::to_string(data.size()) +
         " offset=" + std::to_string(first_led));
}

}  // namespace velarix::devices
