// A polling body as the server could send it, read the way the client reads a poll reply:
// counted first (a body past the bound of packets per body is refused whole), then each packet
// judged alone, the open packet's timing read, Socket.IO packets decoded and encoded again.
// Nothing but CodecError may come out, what decodes must survive its own encoding, and the
// count, the reader and the decoders must agree.
//
// An input whose first byte is 0xFF is a flood: the rest, repeated into a body of 1 to 8 MiB
// (the second byte says how many), as a hostile server fills a whole poll reply with one short
// pattern. The target's per-input time and memory bounds (scripts/fuzz.sh) hold the reading of
// such a body to a scan: a list of its millions of packets (128 MiB for 8 million), or an
// exception for each (many seconds), fails. Larger floods would find nothing more, only slow
// every other input down.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_values.hpp"
#include "sio/codec.hpp"

using namespace velarix;
using namespace velarix::sio;
namespace eio = velarix::sio::engineio;

namespace {

void check_open(std::string_view data) {
  eio::OpenInfo info = eio::parse_open(data);
  if (info.ping_interval_ms < eio::PING_MS_MIN || info.ping_interval_ms > eio::PING_MS_MAX ||
      info.ping_timeout_ms < eio::PING_MS_MIN || info.ping_timeout_ms > eio::PING_MS_MAX)
    fuzz::fail("ping timing outside its bounds");
  if (info.max_payload < eio::MAX_PAYLOAD_MIN || info.max_payload > eio::MAX_PAYLOAD_MAX)
    fuzz::fail("maxPayload outside its bounds");
  if (info.sid.empty()) fuzz::fail("open packet accepted without a sid");
}

void check_socketio(std::string_view text) {
  socketio::Packet packet = socketio::decode(text);
  if (packet.type == socketio::PacketType::event) {
    try {
      socketio::Event e = socketio::event_of(packet);
      (void)socketio::event_message(e.name, e.payload);
    } catch (const eio::CodecError&) {
    }
  }
  // What the client decoded, encoded again, decodes to the same packet.
  socketio::Packet again = socketio::decode(socketio::encode(packet));
  if (again.type != packet.type || again.nsp != packet.nsp || again.id != packet.id ||
      again.attachments != packet.attachments || again.data != packet.data)
    fuzz::fail("socket.io packet changed through encode/decode");
}

// `deep`: every packet is decoded and its content checked too. A flood is checked for how it is
// read: the count, the reader and the judgement of each packet, which take no allocation per
// packet, so that what it costs is the scan alone.
void check_body(std::string_view body, bool deep) {
  const std::size_t counted = eio::count_packets(body);
  const bool over = counted > eio::PACKETS_PER_BODY_MAX;
  if (over && counted != eio::PACKETS_PER_BODY_MAX + 1) fuzz::fail("count went past the bound");
  if (over || deep) {
    try {
      std::vector<eio::Packet> packets = eio::decode_payload(body);
      if (over) fuzz::fail("a body past the bound of packets was decoded");
      if (packets.size() != counted) fuzz::fail("decode_payload and count_packets disagree");
    } catch (const eio::CodecError&) {
    }
  }
  // The client reads no further into such a body.
  if (over) return;

  std::size_t read = 0;
  eio::PayloadReader reader(body);
  for (std::string_view piece; reader.next(piece);) {
    ++read;
    const char* error = eio::packet_error(piece);
    if (!deep) continue;
    if (error) {
      try {
        (void)eio::decode_packet(piece);
        fuzz::fail("packet_error refused a packet that decodes");
      } catch (const eio::CodecError& e) {
        if (std::string_view(e.what()) != error) fuzz::fail("packet_error and decode_packet give other reasons");
      }
      continue;
    }
    eio::Packet packet = eio::decode_packet(piece);  // packet_error found nothing: must not throw
    if (packet.binary) continue;
    try {
      if (packet.type == eio::PacketType::open) check_open(packet.data);
      if (packet.type == eio::PacketType::message) check_socketio(packet.data);
    } catch (const eio::CodecError&) {
    }
    if (eio::decode_packet(eio::encode_packet(packet)) != packet) fuzz::fail("engine.io packet changed");
  }
  if (read != counted) fuzz::fail("the reader and count_packets disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(bytes), size);
  if (size >= 3 && bytes[0] == 0xFF) {
    std::string_view unit = body.substr(2);
    const std::size_t target = (1 + bytes[1] % 8) * std::size_t{1024 * 1024};
    if (unit.size() > target) return 0;
    // Whole copies of the unit, doubled in place (no reallocation moves what is appended), in
    // one buffer kept from input to input: fresh pages for each would cost more than the scan.
    static std::string flood;
    flood.clear();
    flood.reserve(target);
    flood.append(unit);
    while (flood.size() * 2 <= target) flood.append(flood.data(), flood.size());
    flood.append(flood.data(), (target - flood.size()) / unit.size() * unit.size());
    check_body(flood, false);
    return 0;
  }
  check_body(body, true);
  (void)eio::parse_transport_error(body);

  std::size_t limit = size % 97;
  std::string excerpt = eio::log_excerpt(body, limit);
  for (unsigned char c : excerpt)
    if (c < 0x20 || c == 0x7f) fuzz::fail("control character in a log excerpt");
  return 0;
}
