#include <gtest/gtest.h>

#include <cstdint>

#include "sio/codec.hpp"
#include "support/test_support.hpp"

using namespace velarix;
namespace eio = velarix::sio::engineio;
namespace sock = velarix::sio::socketio;

TEST(EngineIoCodec, PacketsRoundTripThroughTheirWireText) {
  struct Case {
    std::string wire;
    eio::PacketType type;
    std::string data;
    bool binary;
  };
  const Case cases[] = {
      {R"(0{"sid":"abc"})", eio::PacketType::open, R"({"sid":"abc"})", false},
      {"1", eio::PacketType::close, "", false},
      {"2", eio::PacketType::ping, "", false},
      {"3", eio::PacketType::pong, "", false},
      {"2probe", eio::PacketType::ping, "probe", false},
      {R"(42["event","text"])", eio::PacketType::message, R"(2["event","text"])", false},
      {"5", eio::PacketType::upgrade, "", false},
      {"6", eio::PacketType::noop, "", false},
      {"bAQID", eio::PacketType::message, "AQID", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    eio::Packet p = eio::decode_packet(c.wire);
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.data, c.data);
    EXPECT_EQ(p.binary, c.binary);
    EXPECT_EQ(eio::encode_packet(p), c.wire);
  }
}

TEST(EngineIoCodec, PayloadSplitsOnRecordSeparatorOnly) {
  // A comma or a separator-like text inside JSON must not split; only the 0x1e byte does.
  std::string body = std::string("2") + '\x1e' + R"(42["a","x,y"])" + '\x1e' + "6" + '\x1e' + R"(4217["cmd",{}])";
  auto packets = eio::decode_payload(body);
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[0].type, eio::PacketType::ping);
  EXPECT_EQ(packets[1].data, R"(2["a","x,y"])");
  EXPECT_EQ(packets[2].type, eio::PacketType::noop);
  EXPECT_EQ(packets[3].data, R"(217["cmd",{}])");

  EXPECT_EQ(eio::encode_payload({"3", R"(42["a",1])", R"(42["b",2])"}),
            std::string("3\x1e") + R"(42["a",1])" + "\x1e" + R"(42["b",2])");
  EXPECT_EQ(eio::encode_payload({"40"}), "40");
}

TEST(EngineIoCodec, ReadingABodyNeverFailsSoEachPacketCanBeJudgedAlone) {
  struct Case {
    std::string body;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"", {""}},
      {"2", {"2"}},
      {std::string("7\x1e") + R"(42["a",1])", {"7", R"(42["a",1])"}},
      {std::string("2\x1e"), {"2", ""}},
      {std::string("\x1e\x1e") + "6", {"", "", "6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<std::string> texts;
    eio::PayloadReader reader(c.body);
    for (std::string_view text; reader.next(text);) texts.emplace_back(text);
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(eio::count_packets(c.body), c.texts.size());
    std::string_view after;
    EXPECT_FALSE(reader.next(after));
  }
}

TEST(EngineIoCodec, BrokenPacketsAreToldApartWithoutAnException) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: a packet
  };
  const Case cases[] = {
      {"", "paquete vacío"},
      {"7", "tipo de paquete desconocido"},
      {"x42[]", "tipo de paquete desconocido"},
      {std::string("\x1e"), "tipo de paquete desconocido"},
      {"2", nullptr},
      {"6", nullptr},
      {R"(42["a",1])", nullptr},
      {"b", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const char* error = nullptr;
    ASSERT_NO_THROW(error = eio::packet_error(c.text));
    if (!c.error) {
      EXPECT_EQ(error, nullptr) << error;
      EXPECT_NO_THROW(eio::decode_packet(c.text));
      continue;
    }
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, c.error);
    // The throwing decoder says the same.
    EXPECT_EQ(velarix::test::error_of([&] { eio::decode_packet(c.text); }), c.error);
  }
}

TEST(EngineIoCodec, ABodyIsCountedOnlyUpToTheBoundOfPacketsPerBody) {
  const std::size_t MAX = eio::PACKETS_PER_BODY_MAX;
  auto noops = [](std::size_t n) {
    std::string body = "6";
    for (std::size_t i = 1; i < n; ++i) body += "\x1e" "6";
    return body;
  };
  // 30 million separators, as a hostile poll reply: counted only up to one past the bound.
  const std::string flood(30'000'000, '\x1e');
  EXPECT_EQ(eio::count_packets(flood), MAX + 1);
  EXPECT_EQ(eio::count_packets(flood, 10), 10u);
  EXPECT_EQ(eio::count_packets(flood, SIZE_MAX), flood.size() + 1);

  // The handshake's answer is read whole, so the bound holds there too.
  EXPECT_EQ(eio::decode_payload(noops(MAX)).size(), MAX);
  EXPECT_EQ(velarix::test::error_of([&] { eio::decode_payload(noops(MAX + 1)); }), "demasiados paquetes");
  EXPECT_EQ(velarix::test::error_of([&] { eio::decode_payload(flood); }), "demasiados paquetes");
}

TEST(EngineIoCodec, MalformedBodiesAreErrors) {
  const std::string cases[] = {
      "",                       // nothing at all
      "7",                      // no such packet type
      "x42[]",                  // garbage before the type
      std::string("2\x1e"),     // trailing separator leaves an empty packet
      std::string("\x1e" "2"),  // leading separator too
      "<html>",                 // a proxy's page
  };
  for (const auto& body : cases) {
    SCOPED_TRACE(body);
    EXPECT_THROW(eio::decode_payload(body), eio::CodecError);
  }
}

TEST(EngineIoCodec, OpenPacketGivesSessionParameters) {
  auto info = eio::parse_open(
      R"({"sid":"lv_VI97HAXpY6yYWAAAC","upgrades":["websocket"],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})");
  EXPECT_EQ(info.sid, "lv_VI97HAXpY6yYWAAAC");
  EXPECT_EQ(info.ping_interval_ms, 25000);
  EXPECT_EQ(info.ping_timeout_ms, 20000);
  EXPECT_EQ(info.max_payload, 1000000);

  // Older servers announce no maxPayload: they held bodies to 1 MB.
  EXPECT_EQ(eio::parse_open(R"({"sid":"s","upgrades":[],"pingInterval":300,"pingTimeout":200})").max_payload, 1000000);

  // Values no real server sends are brought into bounds, so the client's time-out sums and
  // batch sizes stay sane; the bounds still admit the quick timing of test servers.
  struct Bounded {
    std::string data;
    std::int64_t interval, timeout, max_payload;
  };
  const Bounded bounded[] = {
      {R"({"sid":"s","pingInterval":9223372036854775807,"pingTimeout":9223372036854775807})", 600000, 600000, 1000000},
      {R"({"sid":"s","pingInterval":18446744073709551615,"pingTimeout":1})", 600000, 100, 1000000},
      {R"({"sid":"s","pingInterval":300,"pingTimeout":200,"maxPayload":1})", 300, 200, 1024},
      {R"({"sid":"s","pingInterval":600001,"pingTimeout":99,"maxPayload":9223372036854775807})", 600000, 100, 100000000},
      {R"({"sid":"s","pingInterval":600000,"pingTimeout":100,"maxPayload":100000000})", 600000, 100, 100000000},
  };
  for (const auto& c : bounded) {
    SCOPED_TRACE(c.data);
    auto b = eio::parse_open(c.data);
    EXPECT_EQ(b.ping_interval_ms, c.interval);
    EXPECT_EQ(b.ping_timeout_ms, c.timeout);
    EXPECT_EQ(b.max_payload, c.max_payload);
  }

  const char* bad[] = {
      "",
      "[]",
      R"({"pingInterval":1,"pingTimeout":1})",
      R"({"sid":"","pingInterval":1,"pingTimeout":1})",
      R"({"sid":7,"pingInterval":1,"pingTimeout":1})",
      R"({"sid":"s","pingTimeout":1})",
      R"({"sid":"s","pingInterval":0,"pingTimeout":1})",
      R"({"sid":"s","pingInterval":-5,"pingTimeout":1})",
      R"({"sid":"s","pingInterval":"25000","pingTimeout":1})",
      R"({"sid":"s","pingInterval":1.5,"pingTimeout":1})",
      R"({"sid":"s","pingInterval":1e30,"pingTimeout":1})",
      R"({"sid":"s","pingInterval":1,"pingTimeout":1,"maxPayload":0})",
      R"({"sid":"s")",
  };
  for (const char* data : bad) {
    SCOPED_TRACE(data);
    EXPECT_THROW(eio::parse_open(data), eio::CodecError);
  }
}

TEST(EngineIoCodec, RefusedRequestBodies) {
  auto e = eio::parse_transport_error(R"({"code":0,"message":"Transport unknown"})");
  ASSERT_TRUE(e.code);
  EXPECT_EQ(*e.code, 0);
  EXPECT_EQ(e.message, "Transport unknown");

  e = eio::parse_transport_error(R"({"code":1,"message":"Session ID unknown"})");
  EXPECT_EQ(e.code, 1);

  e = eio::parse_transport_error("Bad Gateway");
  EXPECT_FALSE(e.code);
  EXPECT_EQ(e.message, "Bad Gateway");
}

TEST(SocketIoCodec, DecodesServerPackets) {
  struct Case {
    std::string text;  // Socket.IO text, as inside an Engine.IO message
    sock::PacketType type;
    std::string nsp;
    std::optional<std::uint64_t> id;
    std::optional<std::string> data;  // compact JSON
  };
  const Case cases[] = {
      {R"(0{"sid":"xyz"})", sock::PacketType::connect, "/", {}, R"({"sid":"xyz"})"},
      {"1", sock::PacketType::disconnect, "/", {}, {}},
      {R"(2["event","text"])", sock::PacketType::event, "/", {}, R"(["event","text"])"},
      {R"(217["name",{}])", sock::PacketType::event, "/", 17, R"(["name",{}])"},
      {R"(2["connector-command",{"id":"r1","action":"ping"}])", sock::PacketType::event, "/", {},
       R"(["connector-command",{"id":"r1","action":"ping"}])"},
      {R"(4{"message":"not authorized"})", sock::PacketType::connect_error, "/", {}, R"({"message":"not authorized"})"},
      {R"(4{"message":"no","data":{"why":1}})", sock::PacketType::connect_error, "/", {}, R"({"message":"no","data":{"why":1}})"},
      {R"(2/admin,["x",1])", sock::PacketType::event, "/admin", {}, R"(["x",1])"},
      {R"(2/admin,3["x"])", sock::PacketType::event, "/admin", 3, R"(["x"])"},
      {R"(3[])", sock::PacketType::ack, "/", {}, "[]"},
      {R"(51-["up",{"_placeholder":true,"num":0}])", sock::PacketType::binary_event, "/", {},
       R"(["up",{"_placeholder":true,"num":0}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sock::Packet p = sock::decode(c.text);
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.nsp, c.nsp);
    EXPECT_EQ(p.id, c.id);
    ASSERT_EQ(p.data.has_value(), c.data.has_value());
    if (c.data) {
      EXPECT_EQ(p.data->dump(), *c.data);
    }
  }
}

TEST(SocketIoCodec, EventNameAndFirstArgument) {
  auto e = sock::event_of(sock::decode(R"(2["connector-command",{"id":1},"extra"])"));
  EXPECT_EQ(e.name, "connector-command");
  EXPECT_EQ(e.payload, Json::parse(R"({"id":1})"));
  // An event without arguments hands null to its handler.
  EXPECT_TRUE(sock::event_of(sock::decode(R"(2["bare"])")).payload.is_null());
  EXPECT_THROW(sock::event_of(sock::decode(R"(2[5,"x"])")), sock::CodecError);
}

TEST(SocketIoCodec, MalformedPacketsAreErrors) {
  const char* cases[] = {
      "",
      "9",
      "2",                     // event without arguments list
      "2[]",                   // empty list: no event name
      R"(2{"a":1})",           // not a list
      R"(2["x",)",             // cut JSON
      R"(0"text")",            // connect data must be an object
      R"(1{})",                // disconnect carries nothing
      "4[1]",                  // connect error: object or text only
      "5[\"x\"]",              // binary without attachment count
      "512345678901234567890-[\"x\"]",  // attachment count overflow
      "212345678901234567890[\"x\"]",   // ack id overflow
      "2[\"x\"]trailing",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(sock::decode(text), sock::CodecError);
  }
}

TEST(SocketIoCodec, DeepNestingIsRefusedBeforeParsing) {
  std::string deep = "2[\"x\"," + std::string(100000, '[') + std::string(100000, ']') + "]";
  EXPECT_THROW(sock::decode(deep), sock::CodecError);
  std::string three_hundred = "2[\"x\"," + std::string(300, '[') + std::string(300, ']') + "]";
  try {
    sock::decode(three_hundred);
    ADD_FAILURE() << "decoded";
  } catch (const sock::CodecError& e) {
    EXPECT_STREQ(e.what(), "JSON demasiado anidado");
  }
  // Brackets inside a text do not count.
  std::string in_text = "2[\"x\",\"" + std::string(1000, '[') + "\"]";
  EXPECT_NO_THROW(sock::decode(in_text));
}

TEST(SocketIoCodec, BrokenUserTextStillDecodes) {
  // JavaScript writes a lone surrogate of broken user text as a "\ud800" escape; it reads as
  // U+FFFD, and a proper pair stays the character it encodes.
  auto e = sock::event_of(sock::decode(R"(2["connector-command",{"t":"a\ud800b","pair":"\ud83d\ude00","low":"\udc00"}])"));
  EXPECT_EQ(e.payload["t"], "a\xef\xbf\xbd" "b");
  EXPECT_EQ(e.payload["pair"], "\xf0\x9f\x98\x80");
  EXPECT_EQ(e.payload["low"], "\xef\xbf\xbd");
}

TEST(SocketIoCodec, JsonErrorsSayWhereButNotWhat) {
  // The text may end up in a log line: it names the column, never the server's content.
  try {
    sock::decode(R"(2["x",secret])");
    ADD_FAILURE() << "decoded";
  } catch (const sock::CodecError& e) {
    EXPECT_STREQ(e.what(), "JSON inválido (columna 6)");  // of the JSON, after the packet type
  }
}

TEST(EngineIoCodec, LogExcerptsAreShortSingleLinesOfValidText) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t max;
    std::string excerpt;
  };
  const Case cases[] = {
      {"short text unchanged", R"(42["x",1])", 80, R"(42["x",1])"},
      {"cut and marked", "abcdef", 4, "abcd..."},
      {"exactly the bound", "abcd", 4, "abcd"},
      {"control characters escaped", std::string("7a\nb\x01\x7f", 6), 80, "7a\\x0Ab\\x01\\x7F"},
      {"cut before a split character", "ab\xc3\xb1", 3, "ab..."},
      {"whole character kept", "ab\xc3\xb1", 4, "ab\xc3\xb1"},
      {"stray bytes escaped", "a\xff\xc3(", 80, "a\\xFF\\xC3("},
      {"surrogate in UTF-8 escaped", "\xed\xa0\x80", 80, "\\xED\\xA0\\x80"},
      {"empty", "", 80, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(eio::log_excerpt(c.text, c.max), c.excerpt);
  }
}

TEST(SocketIoCodec, ClientMessagesAsOnTheWire) {
  EXPECT_EQ(sock::connect_message(), "40");
  EXPECT_EQ(sock::disconnect_message(), "41");
  EXPECT_EQ(sock::event_message("event", "text"), R"(42["event","text"])");
  Json record = Json::object();
  record["instanceId"] = "A";
  record["devices"] = Json::array();
  record["ts"] = 1700000000123;
  EXPECT_EQ(sock::event_message("register-connector", record),
            R"(42["register-connector",{"instanceId":"A","devices":[],"ts":1700000000123}])");
  // Non-ASCII stays UTF-8 on the wire; invalid UTF-8 is replaced rather than thrown.
  EXPECT_EQ(sock::event_message("e", "ca\xc3\xb1" "a"), "42[\"e\",\"ca\xc3\xb1" "a\"]");
  EXPECT_EQ(sock::event_message("e", std::string("a\xff" "b")), "42[\"e\",\"a\xef\xbf\xbd" "b\"]");
  // A record separator inside a text is escaped, so it can never split a polling body.
  EXPECT_EQ(sock::event_message("e", std::string("a\x1e" "b")), R"(42["e","a\u001eb"])");

  sock::Packet ack;
  ack.type = sock::PacketType::ack;
  ack.id = 12;
  ack.data = Json::array({true});
  EXPECT_EQ(sock::encode(ack), "312[true]");
}
