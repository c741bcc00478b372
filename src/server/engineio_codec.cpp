/*
 * Translates between wire text and packet structs on two layers: Engine.IO bodies and packets, and
 * the Socket.IO packets carried inside message packets. A received body goes through
 * decode_payload, which splits it and calls decode_packet; the data of a message packet then goes
 * to socketio::decode. Sending runs the other way, from event_message to encode_payload. Text that
 * breaks the format ends in a CodecError, except in parse_transport_error, which falls back to the
 * raw body.
 */
#include "server/engineio_codec.hpp"

#include <limits>

namespace velarix::engineio {

namespace {

bool is_packet_type(char c) { return c >= '0' && c <= '6'; }

// Bracket depth of a JSON text, strings skipped; stops counting once past the limit.
bool nesting_within(std::string_view text, int limit) {
  // With a limit of 2, [[1]] passes and the third bracket of [[[ returns false. Closing brackets
  // are not matched to opening ones; the parser rejects unbalanced text afterwards.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// The value must be a whole number from 1 to the int64 maximum. A missing key throws when required
// and gives the fallback otherwise; a present but wrong value throws in both cases.
std::int64_t positive_int(const Json& obj, const char* key, std::int64_t fallback, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) throw CodecError(std::string("open sin ") + key);
    return fallback;
  }
  if (!it->is_number_integer() && !it->is_number_unsigned()) throw CodecError(std::string("open con ") + key + " no entero");
  // The JSON library stores a parsed non-negative integer as unsigned and a negative one as
  // signed, so 25000 takes this branch and -1 the one below.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    // Above the int64 maximum the cast below would turn the value negative.
    if (u == 0 || u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw CodecError(std::string("open con ") + key + " fuera de rango");
    return static_cast<std::int64_t>(u);
  }
  auto v = it->get<std::int64_t>();
  if (v <= 0) throw CodecError(std::string("open con ") + key + " fuera de rango");
  return v;
}

}  // namespace

Json parse_json(std::string_view text) {
  if (!nesting_within(text, MAX_JSON_DEPTH)) throw CodecError("JSON demasiado anidado");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    throw CodecError(std::string("JSON invalido: ") + e.what());
  }
}

// Invalid UTF-8 becomes the replacement character; the library's default would throw, and one bad
// byte would then stop the whole message.
std::string wire_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string encode_packet(const Packet& packet) {
  if (packet.binary) return "b" + packet.data;
  std::string out(1, static_cast<char>(packet.type));
  out += packet.data;
  return out;
}

Packet decode_packet(std::string_view text) {
  if (text.empty()) throw CodecError("paquete vacio");
  Packet p;
  if (text[0] == 'b') {
    p.type = PacketType::message;
    p.binary = true;
    p.data = std::string(text.substr(1));
    return p;
  }
  if (!is_packet_type(text[0])) throw CodecError("tipo de paquete desconocido");
  p.type = static_cast<PacketType>(text[0]);
  p.data = std::string(text.substr(1));
  return p;
}

std::string encode_payload(const std::vector<std::string>& encoded_packets) {
  std::string out;
  for (std::size_t i = 0; i < encoded_packets.size(); ++i) {
    if (i) out += RECORD_SEPARATOR;
    out += encoded_packets[i];
  }
  return out;
}

// All or nothing: one bad packet throws for the whole body. A body that ends in a separator fails
// too, because the text after it is an empty packet.
std::vector<Packet> decode_payload(std::string_view body) {
  if (body.empty()) throw CodecError("cuerpo vacio");
  std::vector<Packet> packets;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = body.find(RECORD_SEPARATOR, start);
    packets.push_back(decode_packet(body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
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
  info.ping_interval_ms = positive_int(obj, "pingInterval", info.ping_interval_ms, true);
  info.ping_timeout_ms = positive_int(obj, "pingTimeout", info.ping_timeout_ms, true);
  // Servers before maxPayload was announced held bodies to the same 1 MB by default.
  info.max_payload = positive_int(obj, "maxPayload", info.max_payload, false);
  return info;
}

// Finds an error text in whatever body came with a refusal. A JSON object with a usable code or
// message fills those fields; a proxy's HTML page, or an object with neither, becomes the message
// whole.
TransportError parse_transport_error(std::string_view body) {
  TransportError err;
  try {
    Json obj = parse_json(body);
    if (obj.is_object()) {
      auto code = obj.find("code");
      if (code != obj.end() && code->is_number_integer()) err.code = code->get<std::int64_t>();
      auto message = obj.find("message");
      if (message != obj.end() && message->is_string()) err.message = message->get<std::string>();
      if (err.code || !err.message.empty()) return err;
    }
  } catch (const CodecError&) {
  }
  err.message = std::string(body);
  return err;
}

}  // namespace velarix::engineio

namespace velarix::socketio {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::uint64_t parse_digits(std::string_view digits, const char* what) {
  // 9999999999999999999 has 19 digits and fits an unsigned 64-bit integer, while some 20-digit
  // numbers do not, so the loop cannot overflow.
  if (digits.empty() || digits.size() > 19) throw CodecError(std::string(what) + " invalido");
  std::uint64_t v = 0;
  for (char c : digits) {
    if (!is_digit(c)) throw CodecError(std::string(what) + " invalido");
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

// decode reads the parts back in this order: type, attachments, namespace, id, data. An event with
// id 7 for /admin becomes 2/admin,7["x"]; the default namespace is left out, giving 27["x"].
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
  if (text.empty()) throw CodecError("paquete Socket.IO vacio");
  char t = text[0];
  if (t < '0' || t > '6') throw CodecError("tipo de paquete Socket.IO desconocido");
  Packet p;
  p.type = static_cast<PacketType>(t);
  std::size_t i = 1;
  if (p.type == PacketType::binary_event || p.type == PacketType::binary_ack) {
    // If the dash is missing, this may find one inside the payload, as in 5["a-b"]; parse_digits
    // then refuses the text before it.
    std::size_t dash = text.find('-', i);
    if (dash == std::string_view::npos) throw CodecError("adjuntos sin '-'");
    p.attachments = parse_digits(text.substr(i, dash - i), "numero de adjuntos");
    i = dash + 1;
  }
  if (i < text.size() && text[i] == '/') {
    std::size_t comma = text.find(',', i);
    std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    p.nsp = std::string(text.substr(i, end - i));
    i = comma == std::string_view::npos ? text.size() : comma + 1;
  }
  // Digits ahead of the data are the id: 312[] is an ack with id 12 and an empty list.
  std::size_t id_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  if (i > id_start) p.id = parse_digits(text.substr(id_start, i - id_start), "id de acuse");
  if (i < text.size()) p.data = engineio::parse_json(text.substr(i));

  // Callers rely on these checks: a decoded event has a non-empty argument list, so its first
  // element can be read without testing data again.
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

// The leading 4 is the Engine.IO message type, so the result can go straight into a payload: event
// x with an empty object gives 42["x",{}].
std::string event_message(const std::string& event, const Json& payload) {
  Packet p;
  p.type = PacketType::event;
  p.data = Json::array({event, payload});
  return "4" + encode(p);
}

// A missing payload gives null, and arguments after the payload are dropped.
Event event_of(const Packet& packet) {
  if (!packet.data || !packet.data->is_array() || packet.data->empty() || !(*packet.data)[0].is_string())
    throw CodecError("EVENT sin nombre");
  Event e;
  e.name = (*packet.data)[0].get<std::string>();
  e.payload = packet.data->size() > 1 ? (*packet.data)[1] : Json();
  return e;
}

}  // namespace velarix::socketio
