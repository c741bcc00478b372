#pragma once
// Wire format of Engine.IO v4 over HTTP long-polling and of Socket.IO v5 on top of it, for the
// default namespace. Text in, text out, no I/O: the transport only moves what these build.
// Anything the server sends that does not parse raises CodecError. A polling body is split
// first and its packets decoded one by one, so one bad packet costs only itself.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velarix::sio::engineio {

class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Polling bodies that hold several packets separate them with this byte, which never occurs
// in a packet's text (JSON escapes control characters).
inline constexpr char RECORD_SEPARATOR = '\x1e';

enum class PacketType : char {
  open = '0',
  close = '1',
  ping = '2',
  pong = '3',
  message = '4',
  upgrade = '5',
  noop = '6',
};

struct Packet {
  PacketType type = PacketType::noop;
  std::string data;
  // A "b"-prefixed packet: data holds the Base64 text as received, undecoded.
  bool binary = false;

  bool operator==(const Packet&) const = default;
};

std::string encode_packet(const Packet& packet);
// Why `text` is no Engine.IO packet (a short text), or nullptr when it is one. It never throws:
// a body of broken packets costs a count each, not an exception each.
const char* packet_error(std::string_view text);
Packet decode_packet(std::string_view text);

// Packets in one polling body past which the body is refused whole. A real server sends what it
// held for the client in one body, a burst of thousands of commands at most; a poll reply's
// 32 MiB could otherwise hold 30 million empty or one-byte packets.
inline constexpr std::size_t PACKETS_PER_BODY_MAX = 100'000;

// One polling body from already encoded packets, and back.
std::string encode_payload(const std::vector<std::string>& encoded_packets);
// Every packet must decode (the handshake's answer, where nothing is worth keeping otherwise),
// and there are at most PACKETS_PER_BODY_MAX of them.
std::vector<Packet> decode_payload(std::string_view body);

// How many packets `body` holds, counting no further than `stop_after`: a body over the bound
// is known as such without reading it to its end. An empty body is one empty packet.
std::size_t count_packets(std::string_view body, std::size_t stop_after = PACKETS_PER_BODY_MAX + 1);

// The packets' texts of one body, undecoded and one at a time, without a list of them; never
// fails. An empty body is one empty packet.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view body) : rest_(body) {}
  // The next packet's text; false once the body is used up.
  bool next(std::string_view& text);

 private:
  std::string_view rest_;
  bool done_ = false;
};

// What the server's open packet tells the client. The client's time-outs are built from the
// ping timing and its batches from maxPayload, so a value far out of any real server's range
// is brought back into these bounds instead of being trusted: it can neither overflow the
// time-out arithmetic nor make every emit fail. The lower ping bound still admits the quick
// timing some test servers use.
inline constexpr std::int64_t PING_MS_MIN = 100;
inline constexpr std::int64_t PING_MS_MAX = 10 * 60 * 1000;
inline constexpr std::int64_t MAX_PAYLOAD_MIN = 1024;
inline constexpr std::int64_t MAX_PAYLOAD_MAX = 100'000'000;
struct OpenInfo {
  std::string sid;
  std::int64_t ping_interval_ms = 25000;
  std::int64_t ping_timeout_ms = 20000;
  std::int64_t max_payload = 1000000;
};
// A missing sid or ping value, a value that is not a whole number, or one below 1 fails.
OpenInfo parse_open(std::string_view data);

// The server's answer to a refused request ({"code":N,"message":"..."} with HTTP 400).
struct TransportError {
  std::optional<std::int64_t> code;
  std::string message;
};
// Reads the error body; a body that is not such JSON gives no code and the body as message.
TransportError parse_transport_error(std::string_view body);

// Everything the server sends goes through the program's bounded JSON reader (depth, size and
// width limits; a lone surrogate escape reads as U+FFFD); its failures become CodecError.
Json parse_json(std::string_view text);
// JSON text for the wire: compact, and invalid UTF-8 replaced instead of throwing.
std::string wire_json(const Json& value);

// The start of a text the server sent, fit for one log line: at most `max_bytes` of it, cut on
// a whole character and marked "..." when cut; control characters and bytes that are not UTF-8
// written as \xNN, so a hostile packet can neither forge log lines nor break their encoding.
std::string log_excerpt(std::string_view text, std::size_t max_bytes);

}  // namespace velarix::sio::engineio

namespace velarix::sio::socketio {

using engineio::CodecError;

enum class PacketType : char {
  connect = '0',
  disconnect = '1',
  event = '2',
  ack = '3',
  connect_error = '4',
  binary_event = '5',
  binary_ack = '6',
};

struct Packet {
  PacketType type = PacketType::event;
  std::string nsp = "/";
  std::optional<std::uint64_t> id;
  std::optional<Json> data;
  // Binary packets announce how many attachments follow.
  std::uint64_t attachments = 0;
};

// Socket.IO text inside an Engine.IO message (without the leading "4").
std::string encode(const Packet& packet);
Packet decode(std::string_view text);

// Whole Engine.IO message texts for what the client sends.
std::string connect_message();  // "40"
std::string disconnect_message();  // "41"
std::string event_message(const std::string& event, const Json& payload);  // 42["event",payload]

// An EVENT's name and first argument (null when it has none). Throws CodecError when the
// data is not a list that starts with a text.
struct Event {
  std::string name;
  Json payload;
};
Event event_of(const Packet& packet);

}  // namespace velarix::sio::socketio
