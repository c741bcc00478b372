// A polling body as the server could send it: split, every packet decoded, the open packet's
// timing read, Socket.IO packets decoded and encoded again. Nothing but CodecError may come
// out, and what decodes must survive its own encoding.
#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(bytes), size);
  for (std::string_view piece : eio::split_payload(body)) {
    try {
      eio::Packet packet = eio::decode_packet(piece);
      if (packet.binary) continue;
      if (packet.type == eio::PacketType::open) check_open(packet.data);
      if (packet.type == eio::PacketType::message) check_socketio(packet.data);
      if (eio::decode_packet(eio::encode_packet(packet)) != packet) fuzz::fail("engine.io packet changed");
    } catch (const eio::CodecError&) {
    }
  }
  try {
    (void)eio::decode_payload(body);
  } catch (const eio::CodecError&) {
  }
  (void)eio::parse_transport_error(body);

  std::size_t limit = size % 97;
  std::string excerpt = eio::log_excerpt(body, limit);
  for (unsigned char c : excerpt)
    if (c < 0x20 || c == 0x7f) fuzz::fail("control character in a log excerpt");
  return 0;
}
