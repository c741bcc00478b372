/*
 * Turns Engine.IO and Socket.IO text into packets and back. Incoming text passes two layers: the
 * Engine.IO half splits a polling body at the separator and takes off each packet's type
 * character, then the Socket.IO half parses what a message packet carries. Outgoing text is built
 * the other way round, the Socket.IO text first and the Engine.IO "4" put before it. Both halves
 * read JSON through parse_json, so malformed input reaches callers as CodecError. The functions
 * share no state; only PayloadReader keeps a position between calls.
 */
#include "sio/codec.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "util/json_reader.hpp"

namespace velarix::sio::engineio {

namespace {

// The range matches the enumerators of PacketType, which is what lets decode_packet cast the
// character straight to the enum.
bool is_packet_type(char c) { return c >= '0' && c <= '6'; }

// A whole number from the open packet, brought into [low, high]. Values past 64 bits arrive as
// unsigned integers or as reals; the reals are refused with the other non-integers.
std::int64_t bounded_int(const Json& obj, const char* key, std::int64_t fallback, bool required, std::int64_t low,
                         std::int64_t high) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) throw CodecError(std::string("open sin ") + key);
    return fallback;
  }
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u == 0) throw CodecError(std::string("open con ") + key + " fuera de rango");
    // The upper bound is compared while the value is still unsigned: 2^63 cast first would turn
    // negative and come out as `low`. With the ping bounds 100 and 600000, 50 gives 100 and 2^63
    // gives 600000.
    return u > static_cast<std::uint64_t>(high) ? high : std::max(low, static_cast<std::int64_t>(u));
  }
  if (!it->is_number_integer()) throw CodecError(std::string("open con ") + key + " no entero");
  auto v = it->get<std::int64_t>();
  // Zero and negative values are refused, not raised to `low`; only positive ones are clamped.
  if (v <= 0) throw CodecError(std::string("open con ") + key + " fuera de rango");
  return std::clamp(v, low, high);
}

// Length of the UTF-8 sequence starting at `i`, or 0 when the bytes there are not one
// (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  // Plain char may be signed, and then a byte such as 0xC3 would compare as negative in the range
  // tests below.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t n;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  // C0 and C1 are left out because they could only begin overlong forms. An ASCII byte also ends
  // in the 0 below, so callers must test for c < 0x80 themselves.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // E0 with a second byte under A0 would spell a code point below U+0800, which fits in two
    // bytes; ED with one above 9F would spell a surrogate. F0 and F4 below are narrowed likewise,
    // to stay between U+10000 and U+10FFFF.
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before the continuation bytes are read: a sequence cut off by the end of the text
  // counts as invalid.
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

Json parse_json(std::string_view text) {
  try {
    return read_json(text);
  } catch (const JsonError& e) {
    throw CodecError(e.what());
  }
}

std::string wire_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string encode_packet(const Packet& packet) {
  // The "b" takes the place of the type digit, so `type` is not written; decode_packet gives such
  // a packet back as a message.
  if (packet.binary) return "b" + packet.data;
  std::string out(1, static_cast<char>(packet.type));
  out += packet.data;
  return out;
}

const char* packet_error(std::string_view text) {
  if (text.empty()) return "paquete vacío";
  if (text[0] != 'b' && !is_packet_type(text[0])) return "tipo de paquete desconocido";
  return nullptr;
}

Packet decode_packet(std::string_view text) {
  // Also guarantees that text[0] exists and is a known type for the lines below.
  if (const char* error = packet_error(text)) throw CodecError(error);
  Packet p;
  if (text[0] == 'b') {
    p.type = PacketType::message;
    p.binary = true;
  } else {
    p.type = static_cast<PacketType>(text[0]);
  }
  p.data = std::string(text.substr(1));
  return p;
}

std::string encode_payload(const std::vector<std::string>& encoded_packets) {
  std::string out;
  for (std::size_t i = 0; i < encoded_packets.size(); ++i) {
    // Separators go only between packets. One at the end would be read back as an additional empty
    // packet.
    if (i) out += RECORD_SEPARATOR;
    out += encoded_packets[i];
  }
  return out;
}

// The count is the separators plus one, so "2", separator, "40" gives 2. The default limit is one
// past the allowed maximum, which is enough to tell a full body from an oversized one.
std::size_t count_packets(std::string_view body, std::size_t stop_after) {
  std::size_t n = 1;
  for (std::size_t at = body.find(RECORD_SEPARATOR); at != std::string_view::npos && n < stop_after;
       at = body.find(RECORD_SEPARATOR, at + 1))
    ++n;
  return n;
}

bool PayloadReader::next(std::string_view& text) {
  if (done_) return false;
  std::size_t end = rest_.find(RECORD_SEPARATOR);
  if (end == std::string_view::npos) {
    text = rest_;
    // The flag, not an empty `rest_`, marks the end: after "2" and a trailing separator `rest_` is
    // empty, yet one empty packet is still due. The texts handed out are views into the body,
    // which must outlive them.
    done_ = true;
    return true;
  }
  text = rest_.substr(0, end);
  rest_.remove_prefix(end + 1);
  return true;
}

std::vector<Packet> decode_payload(std::string_view body) {
  if (body.empty()) throw CodecError("cuerpo vacío");
  // Counted before anything is decoded, so an oversized body costs no packet list.
  if (count_packets(body) > PACKETS_PER_BODY_MAX) throw CodecError("demasiados paquetes");
  std::vector<Packet> packets;
  PayloadReader reader(body);
  for (std::string_view text; reader.next(text);) packets.push_back(decode_packet(text));
  return packets;
}

OpenInfo parse_open(std::string_view data) {
  Json obj = parse_json(data);
  if (!obj.is_object()) throw CodecError("open no es un objeto");
  OpenInfo info;
  auto sid = obj.find("sid");
  if (sid == obj.end() || !sid->is_string() || sid->get_ref<const std::string&>().empty())
    throw CodecError("open sin sid");
  info.sid = sid->get<std::string>();
  info.ping_interval_ms = bounded_int(obj, "pingInterval", info.ping_interval_ms, true, PING_MS_MIN, PING_MS_MAX);
  info.ping_timeout_ms = bounded_int(obj, "pingTimeout", info.ping_timeout_ms, true, PING_MS_MIN, PING_MS_MAX);
  // Servers before maxPayload was announced held bodies to the same 1 MB by default.
  info.max_payload = bounded_int(obj, "maxPayload", info.max_payload, false, MAX_PAYLOAD_MIN, MAX_PAYLOAD_MAX);
  return info;
}

std::string log_excerpt(std::string_view text, std::size_t max_bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : utf8_sequence(text, i);
    if (n == 0) n = 1;  // a stray byte, written as an escape below
    // The limit counts bytes of the source, not of the output, where an escape takes four
    // characters. With a limit of 4, "abcñ" stops before the two-byte ñ and gives "abc...".
    if (i + n > max_bytes) break;
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && utf8_sequence(text, i) == 0)) {
      // Four characters of \xNN and the terminating null.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  if (i < text.size()) out += "...";
  return out;
}

TransportError parse_transport_error(std::string_view body) {
  TransportError err;
  try {
    Json obj = parse_json(body);
    if (obj.is_object()) {
      auto code = obj.find("code");
      if (code != obj.end() && code->is_number_integer()) err.code = code->get<std::int64_t>();
      auto message = obj.find("message");
      if (message != obj.end() && message->is_string()) err.message = message->get<std::string>();
      // A code of 0 still counts as present, since the optional is tested and not its value. An
      // object with neither field falls through to the raw body, as unparsable text does.
      if (err.code || !err.message.empty()) return err;
    }
  } catch (const CodecError&) {
  }
  err.message = std::string(body);
  return err;
}

}  // namespace velarix::sio::engineio

namespace velarix::sio::socketio {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::uint64_t parse_digits(std::string_view digits, const char* what) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum cannot
  // wrap.
  if (digits.empty() || digits.size() > 19) throw CodecError(std::string(what) + " inválido");
  std::uint64_t v = 0;
  for (char c : digits) {
    if (!is_digit(c)) throw CodecError(std::string(what) + " inválido");
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

// The order of the parts is what decode relies on: type, attachment count, namespace, id, data. A
// binary event with one attachment for "/a", id 7 and data ["x"] becomes 51-/a,7["x"].
std::string encode(const Packet& packet) {
  std::string out(1, static_cast<char>(packet.type));
  if (packet.type == PacketType::binary_event || packet.type == PacketType::binary_ack)
    out += std::to_string(packet.attachments) + "-";
  if (!packet.nsp.empty() && packet.nsp != "/") out += packet.nsp + ",";
  if (packet.id) out += std::to_string(*packet.id);
  if (packet.data) out += engineio::wire_json(*packet.data);
  return out;
}

Packet decode(std::string_view text) {
  if (text.empty()) throw CodecError("paquete Socket.IO vacío");
  char t = text[0];
  if (t < '0' || t > '6') throw CodecError("tipo de paquete Socket.IO desconocido");
  Packet p;
  p.type = static_cast<PacketType>(t);
  std::size_t i = 1;
  if (p.type == PacketType::binary_event || p.type == PacketType::binary_ack) {
    std::size_t dash = text.find('-', i);
    if (dash == std::string_view::npos) throw CodecError("adjuntos sin '-'");
    // When the count is missing, the '-' found may lie inside the JSON, as in 5["a-b"]; the text
    // before it is then not all digits and parse_digits throws.
    p.attachments = parse_digits(text.substr(i, dash - i), "número de adjuntos");
    i = dash + 1;
  }
  if (i < text.size() && text[i] == '/') {
    std::size_t comma = text.find(',', i);
    // Without a comma the namespace runs to the end of the text: "0/admin" has the namespace
    // "/admin" and no data. Text with no leading '/' keeps the default "/".
    std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    p.nsp = std::string(text.substr(i, end - i));
    i = comma == std::string_view::npos ? text.size() : comma + 1;
  }
  // Digits before the data are the acknowledgement id: 212["a"] is an event with id 12 and data
  // ["a"].
  std::size_t id_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  if (i > id_start) p.id = parse_digits(text.substr(id_start, i - id_start), "id de acuse");
  if (i < text.size()) p.data = engineio::parse_json(text.substr(i));

  // Checks only the outer shape of the data. An ACK list may be empty while an EVENT list may not,
  // because its first element is the name; that the name is a string is left to event_of.
  switch (p.type) {
    case PacketType::connect:
      if (p.data && !p.data->is_object()) throw CodecError("CONNECT con datos que no son un objeto");
      break;
    case PacketType::disconnect:
      if (p.data) throw CodecError("DISCONNECT con datos");
      break;
    case PacketType::connect_error:
      if (p.data && !p.data->is_object() && !p.data->is_string())
        throw CodecError("CONNECT_ERROR con datos que no son objeto ni texto");
      break;
    case PacketType::event:
    case PacketType::binary_event:
      if (!p.data || !p.data->is_array() || p.data->empty()) throw CodecError("EVENT sin lista de argumentos");
      break;
    case PacketType::ack:
    case PacketType::binary_ack:
      if (!p.data || !p.data->is_array()) throw CodecError("ACK sin lista de argumentos");
      break;
  }
  return p;
}

std::string connect_message() { return "40"; }
std::string disconnect_message() { return "41"; }

std::string event_message(const std::string& event, const Json& payload) {
  Packet p;
  p.type = PacketType::event;
  p.data = Json::array({event, payload});
  // For event "hi" and payload 1, encode gives 2["hi",1] and the message digit makes it
  // 42["hi",1]. A null payload is sent as an explicit null argument.
  return "4" + encode(p);
}

Event event_of(const Packet& packet) {
  if (!packet.data || !packet.data->is_array() || packet.data->empty() || !(*packet.data)[0].is_string())
    throw CodecError("EVENT sin nombre");
  Event e;
  e.name = (*packet.data)[0].get<std::string>();
  // Arguments after the first are dropped.
  e.payload = packet.data->size() > 1 ? (*packet.data)[1] : Json();
  return e;
}

}  // namespace velarix::sio::socketio
