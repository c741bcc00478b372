// DDP output: the header and Base64 as tables of exact bytes, then real datagrams received and
// parsed on a loopback UDP socket, the `ddp_send` checks in order, the rate-limited log lines
// and the name cache.
#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <limits>
#include <random>
#include <thread>

#include "devices/base64.hpp"
#include "devices/ddp.hpp"
#include "devices/device_address.hpp"
#include "support/loopback.hpp"
#include "support/drivers.hpp"
#include "support/process.hpp"

using namespace velarix;
using namespace velarix::devices;
using velarix::test::error_of;
using velarix::test::DriversHarness;
using velarix::test::UdpReceiver;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Read back independently of the builder, field by field.
struct Datagram {
  std::uint8_t flags, time, type, id;
  std::uint32_t offset;
  std::uint16_t length;
  Bytes frame;
};

// Fields are read by hand, big-endian, so a byte-order mistake in the builder cannot cancel itself
// out here. The input must hold at least the ten header bytes; with exactly ten the frame comes
// out empty.
Datagram parse(const Bytes& d) {
  EXPECT_GE(d.size(), 10u);
  Datagram g{};
  g.flags = d[0];
  g.time = d[1];
  g.type = d[2];
  g.id = d[3];
  // Each byte is widened to 32 bits before its shift: a plain uint8_t would promote to signed int,
  // and a top byte of 128 or more would land in the sign bit.
  g.offset = (std::uint32_t{d[4]} << 24) | (std::uint32_t{d[5]} << 16) | (std::uint32_t{d[6]} << 8) | d[7];
  g.length = static_cast<std::uint16_t>((d[8] << 8) | d[9]);
  g.frame.assign(d.begin() + 10, d.end());
  return g;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Three bytes per LED. The step of 7 shares no factor with 256, so values repeat only after 256
// bytes and a shifted or cut frame fails the comparison. Ten LEDs give 30 bytes: 0, 7, 14 and so
// on up to 203.
Bytes frame_of(std::size_t leds) {
  Bytes f(leds * 3);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i * 7);
  return f;
}

// A strict encoder for the round-trip test. Three bytes are packed into 24 bits and taken out as
// four groups of six; '=' stands where the last group had no byte. For "A" (0x41) n is 0x410000,
// the first two groups are both 16, and the result is "QQ==".
std::string encode_base64(const Bytes& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t n = std::uint32_t{in[i]} << 16;
    if (i + 1 < in.size()) n |= std::uint32_t{in[i + 1]} << 8;
    if (i + 2 < in.size()) n |= in[i + 2];
    out += a[(n >> 18) & 63];
    out += a[(n >> 12) & 63];
    out += i + 1 < in.size() ? a[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? a[n & 63] : '=';
  }
  return out;
}

// 1,700,000,000.5 s is exact in a double: 1,700,000,000,500 ms, whose low byte is 244.
constexpr double T0 = 1'700'000'000.5;
// 1,700,000,000,000 is a multiple of 256, so only the last 500 ms count: 500 - 256 = 244.
constexpr std::uint8_t T0_MS_LOW_BYTE = 244;

}  // namespace

TEST(DdpHeader, ExactBytes) {
  // The header carries the offset in bytes, not LEDs: LED 10 becomes 30.
  EXPECT_EQ(build_ddp_header(1'700'000'000'500, ddp_byte_offset(std::int64_t{10}), 30),
            (std::array<std::uint8_t, 10>{0x40, 244, 0x01, 0x00, 0, 0, 0, 30, 0, 30}));
  // Every byte of the offset and length differs, so any swapped pair shows. The time keeps only
  // its low byte: 263 becomes 7.
  EXPECT_EQ(build_ddp_header(256 + 7, 0x01020304, 0x0506),
            (std::array<std::uint8_t, 10>{0x40, 7, 0x01, 0x00, 1, 2, 3, 4, 5, 6}));
  // The length keeps its low 16 bits (such a frame cannot be sent anyway).
  EXPECT_EQ(build_ddp_header(0, 0, 70000)[8], 4464 >> 8);
  // 70000 - 65536 = 4464, which is 0x1170, so the two length bytes are 0x11 and 0x70.
  EXPECT_EQ(build_ddp_header(0, 0, 70000)[9], 4464 & 0xFF);

  Bytes frame = {1, 2, 3};
  // The length field comes from the frame's own size, and an empty frame still gives a full
  // ten-byte header.
  EXPECT_EQ(build_ddp_packet(1, 3, frame), (Bytes{0x40, 1, 1, 0, 0, 0, 0, 3, 0, 3, 1, 2, 3}));
  EXPECT_EQ(build_ddp_packet(1, 0, {}).size(), 10u);
}

TEST(DdpHeader, ByteOffsetFromStartingLed) {
  // A negative LED counts as 0, and the product with 3 keeps its low 32 bits. 1431655766 * 3 =
  // 4294967298, which is 2^32 + 2, so 2 remains; the largest int64 leaves -3 modulo 2^32, that is
  // 4294967293.
  struct IntCase {
    std::int64_t leds;
    std::uint32_t want;
  } ints[] = {{10, 30},           {0, 0},          {-5, 0},
              {1431655766, 2},    {std::numeric_limits<std::int64_t>::max(), 4294967293u},
              {std::numeric_limits<std::int64_t>::min(), 0}};
  for (const auto& c : ints) EXPECT_EQ(ddp_byte_offset(c.leds), c.want) << c.leds;
}

TEST(Base64, DecodesLeniently) {
  // Characters outside the alphabet are skipped, '-' and '_' among them, and so is an '=' that
  // comes too early in a group, as in "Q=Q==". Once padding completes a group decoding stops, so
  // "QQ==QUJD" yields only "A".
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"QUJD", "ABC"},      {"QUI=", "AB"},         {"QQ==", "A"},          {"", ""},
      {" QU\r\nJD\t", "ABC"}, {"QUJD-_*", "ABC"},    {"!!!", ""},            {"QQ==QUJD", "A"},
      {"=QQ==", "A"},       {"Q=Q==", "A"},         {"QUI==", "AB"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), bytes_of(c.want)) << c.text;
  // Checked apart from the table, whose C strings cannot hold zero bytes. The indices 0, 0, 3, 63
  // make the last byte 3 * 64 + 63 = 255.
  EXPECT_EQ(base64_decode("AAD/"), (Bytes{0, 0, 255}));
  // Two or three characters left in a group mean missing padding. A single one carries six bits,
  // less than a byte, so no padding could complete it and it has its own message.
  EXPECT_EQ(error_of([] { base64_decode("QUJ"); }), "base64 inválido: falta relleno");
  EXPECT_EQ(error_of([] { base64_decode("QU"); }), "base64 inválido: falta relleno");
  EXPECT_EQ(error_of([] { base64_decode("QUJDQ"); }), "base64 inválido: sobra un carácter");
  EXPECT_EQ(error_of([] { base64_decode("QU="); }), "base64 inválido: falta relleno");

  // The fixed seed makes a failure repeatable, and lengths 0 to 63 cover each remainder modulo 3,
  // hence each padding form.
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 64; ++n) {
    Bytes data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(base64_decode(encode_base64(data)), data) << n;
  }
}

// "base64:" is removed wherever it occurs, not just at the front: "QUbase64:JD" decodes as "QUJD".
// An empty text after the prefix is a valid empty frame, while an empty "base64" member counts as
// no data.
TEST(DdpData, TheThreeForms) {
  struct Case {
    const char* data;
    std::optional<std::string> want;  // none: no data
  } cases[] = {
      {R"({"base64":"QUJD"})", "ABC"},
      {R"("base64:QUJD")", "ABC"},
      {R"("base64:QUbase64:JD")", "ABC"},
      {R"("base64:")", ""},
      {R"("QUJD")", "ABC"},
      {R"("hola mundo!")", std::nullopt},
      {R"({"base64":""})", std::nullopt},
      {R"({"b64":"QUJD"})", std::nullopt},
      {R"(["QUJD"])", std::nullopt},
      {"5", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_ddp_data(Json::parse(c.data));
    if (c.want) {
      // An assertion that stops the test, because the next line dereferences the optional.
      ASSERT_TRUE(got) << c.data;
      EXPECT_EQ(*got, bytes_of(*c.want)) << c.data;
    } else {
      EXPECT_FALSE(got) << c.data;
    }
  }
  // With the prefix, bad Base64 is an error; the same text without it only gives no data. Skipping
  // the blank and '!' leaves nine letters, one more than two full groups.
  EXPECT_EQ(error_of([] { decode_ddp_data("base64:hola mundo!"); }), "base64 inválido: sobra un carácter");
  EXPECT_EQ(error_of([] { decode_ddp_data(Json{{"base64", "QUJ"}}); }), "base64 inválido: falta relleno");
  EXPECT_EQ(error_of([] { decode_ddp_data(Json{{"base64", 5}}); }), "base64 inválido: no es texto");
}

class DdpSend : public ::testing::Test {
 protected:
  // Must stay above the harness: members are built in declaration order, and the harness is
  // constructed from this clock.
  ManualClock clock{T0};
  DriversHarness h{clock};
  UdpReceiver rx;
  // One frame through the drivers to the device at `url`, as the engines and the render loop send.
  void send(std::string_view url, std::int64_t port, std::int64_t first_led, std::span<const std::uint8_t> frame) {
    h.drivers.ddp_send(device_address(url), port, first_led, frame);
  }
  // Keys in `extra` replace the defaults, so a case can override the URL or port as well as add
  // fields.
  Json command(Json extra) const {
    Json c = {{"url", "http://127.0.0.1"}, {"port", rx.port()}};
    for (auto& [k, v] : extra.items()) c[k] = v;
    return c;
  }
};

TEST_F(DdpSend, DatagramOnTheWire) {
  Bytes frame = frame_of(10);
  send("127.0.0.1", rx.port(), 10, frame);
  auto got = rx.receive();
  ASSERT_TRUE(got);
  // Ten header bytes plus 10 LEDs * 3.
  EXPECT_EQ(got->size(), 40u);
  Datagram g = parse(*got);
  EXPECT_EQ(g.flags, 0x40);
  EXPECT_EQ(g.time, T0_MS_LOW_BYTE);
  EXPECT_EQ(g.type, 0x01);
  EXPECT_EQ(g.id, 0x00);
  EXPECT_EQ(g.offset, 30u);
  EXPECT_EQ(g.length, 30u);
  EXPECT_EQ(g.frame, frame);

  // Three milliseconds move the time byte from 244 to 247, which shows it is read from the clock
  // for each frame. The negative first LED goes out as offset 0.
  clock.advance(0.003);
  send("127.0.0.1", rx.port(), -4, frame);
  g = parse(*rx.receive());
  EXPECT_EQ(g.offset, 0u);
  EXPECT_EQ(g.time, static_cast<std::uint8_t>(T0_MS_LOW_BYTE + 3));
}

TEST_F(DdpSend, SixHundredLedsAreOneDatagramAndTooLongFails) {
  send("localhost", rx.port(), 0, frame_of(600));
  auto got = rx.receive();
  ASSERT_TRUE(got);
  // 600 * 3 + 10 = 1810 bytes.
  EXPECT_EQ(got->size(), 1810u);
  EXPECT_EQ(parse(*got).length, 1800u);
  EXPECT_FALSE(rx.receive(0.2));  // nothing else: no split, no push datagram

  // A UDP datagram over IPv4 carries at most 65,507 bytes, so the send fails as a whole and
  // nothing arrives, not even a shortened frame.
  EXPECT_NE(error_of([&] { send("127.0.0.1", rx.port(), 0, Bytes(70000)); }).find("envío UDP"),
            std::string::npos);
  EXPECT_FALSE(rx.receive(0.2));
}

TEST_F(DdpSend, SocketFailuresGoToTheCaller) {
  // The .invalid domain is reserved and never resolves, so this case does not depend on the
  // network's names.
  EXPECT_NE(error_of([&] { send("no-such-host.invalid", 4048, 0, frame_of(1)); }).find("no se pudo resolver"),
            std::string::npos);
  // Ports end at 65535. The full number in the message shows that it is refused, not cut to 16
  // bits.
  EXPECT_EQ(error_of([&] { send("127.0.0.1", 70000, 0, frame_of(1)); }), "puerto fuera de rango: 70000");
  EXPECT_EQ(error_of([&] { send("http://:4048", rx.port(), 0, frame_of(1)); }), "host invalido");
  EXPECT_TRUE(h.take_logs().empty());  // failures are not logged here
}

TEST_F(DdpSend, ActionSendsTheDecodedFrame) {
  // The offset counts LEDs and is converted leniently: text may have blanks around it ("  4 "
  // gives 4, byte 12), a fraction is cut (2.9 gives 2, byte 6) and a negative value gives 0. An
  // empty frame is still sent, as a bare header.
  struct Case {
    Json extra;
    std::string frame;
    std::uint32_t byte_offset;
  } cases[] = {
      {{{"data", "base64:"}}, "", 0},
      {{{"data", "QUJD"}, {"offset", 10}}, "ABC", 30},
      {{{"data", {{"base64", "QUJD"}}}, {"offset", "  4 "}}, "ABC", 12},
      {{{"data", "base64:QUJD"}, {"offset", 2.9}}, "ABC", 6},
      {{{"data", "base64:QUJD"}, {"offset", -7}}, "ABC", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.run("ddp_send", nullptr, command(c.extra)), Json({{"sent", true}})) << c.extra;
    auto got = rx.receive();
    ASSERT_TRUE(got) << c.extra;
    EXPECT_EQ(got->size(), 10 + c.frame.size());
    Datagram g = parse(*got);
    EXPECT_EQ(g.frame, bytes_of(c.frame));
    EXPECT_EQ(g.length, c.frame.size());
    EXPECT_EQ(g.offset, c.byte_offset);
  }
  // The port as text, and the device record's URL ahead of the command's.
  Json device = {{"id", "d"}, {"url", "127.0.0.1/"}};
  Json cmd = {{"url", "http://10.255.255.1"}, {"port", std::to_string(rx.port())}, {"data", "QUJD"}};
  h.run("ddp_send", &device, cmd);
  // Arrival is the proof: the command's own URL names another address, so the datagram can only
  // have followed the device's URL, whose trailing slash is ignored.
  ASSERT_TRUE(rx.receive());
}

TEST_F(DdpSend, ActionChecksInOrder) {
  // The first case also has unusable data, yet the URL is reported; the second has no data, yet
  // the port is. A null port is an error, not a request for the default. Empty values ("", {},
  // false) give "data vacia", whereas {"base64": ""} is not an empty object, gets past that check
  // and fails in decoding.
  struct Case {
    Json device;  // null: none
    Json command;
    std::string error;
  } cases[] = {
      {nullptr, {{"data", 5}}, "url vacia"},
      {nullptr, {{"url", "http://127.0.0.1"}, {"port", "abc"}}, "entero inválido: 'abc'"},
      {nullptr, {{"url", "http://127.0.0.1"}, {"port", nullptr}, {"data", "QUJD"}}, "entero inválido: None"},
      {nullptr, {{"url", "http://127.0.0.1"}, {"offset", "1.5"}, {"data", "QUJD"}}, "entero inválido: '1.5'"},
      {nullptr, {{"url", "http://127.0.0.1"}}, "data vacia"},
      {nullptr, {{"url", "http://127.0.0.1"}, {"data", ""}}, "data vacia"},
      {nullptr, {{"url", "http://127.0.0.1"}, {"data", Json::object()}}, "data vacia"},
      {nullptr, {{"url", "http://127.0.0.1"}, {"data", false}}, "data vacia"},
      {nullptr, {{"url", "http://127.0.0.1"}, {"data", "hola mundo!"}}, "data invalida"},
      {nullptr, {{"url", "http://127.0.0.1"}, {"data", "base64:hola mundo!"}}, "base64 inválido: sobra un carácter"},
      {nullptr, {{"url", "http://127.0.0.1"}, {"data", {{"base64", ""}}}}, "data invalida"},
      {nullptr, {{"url", "http://127.0.0.1"}, {"data", Json::array({1})}}, "data invalida"},
      {nullptr, {{"url", "http://:4048"}, {"data", "QUJD"}}, "host invalido"},
      {{{"url", "http://user@:4048/x"}}, {{"data", "QUJD"}}, "host invalido"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { h.run("ddp_send", c.device.is_null() ? nullptr : &c.device, c.command); }), c.error)
        << c.command;
  EXPECT_FALSE(rx.receive(0.1));
}

TEST_F(DdpSend, LogLinesAtMostOncePerHalfSecond) {
  // The log shows the offset in LEDs (12), not in bytes as on the wire, while "bytes" is the frame
  // without its header: 5 * 3 = 15.
  send("127.0.0.1", rx.port(), 12, frame_of(5));
  clock.advance(0.4);
  send("127.0.0.1", rx.port(), 2, frame_of(5));
  EXPECT_EQ(h.take_logs(), std::vector<std::string>{"DDP udp host=127.0.0.1 port=" + std::to_string(rx.port()) +
                                                    " bytes=15 offset=12"});
  // Exactly 0.5 s after the first line the next is allowed, so the bound is inclusive. The line
  // held back at 0.4 s is dropped, not queued.
  clock.advance(0.1);
  send("127.0.0.1", rx.port(), 2, frame_of(5));
  EXPECT_EQ(h.take_logs(), std::vector<std::string>{"DDP udp host=127.0.0.1 port=" + std::to_string(rx.port()) +
                                                    " bytes=15 offset=2"});

  clock.advance(1.0);
  h.run("ddp_send", nullptr, command({{"data", "QUJD"}, {"offset", 7}}));
  clock.advance(0.2);
  // The first action writes two lines at the same instant, so the "DDP udp" line does not use up
  // the turn of "DDP send". This second one carries four bytes and comes 0.2 s later; neither of
  // its lines appears.
  h.run("ddp_send", nullptr, command({{"data", "QUJDRA=="}}));
  const std::string port = std::to_string(rx.port());
  EXPECT_EQ(h.take_logs(), (std::vector<std::string>{"DDP udp host=127.0.0.1 port=" + port + " bytes=3 offset=7",
                                                     "DDP send host=127.0.0.1 port=" + port + " bytes=3"}));
  // A failed send logs nothing and leaves the times alone: a send at the same instant still
  // has its turn.
  clock.advance(5.0);
  EXPECT_THROW(send("127.0.0.1", rx.port(), 0, Bytes(70000)), std::runtime_error);
  EXPECT_TRUE(h.take_logs().empty());
  send("127.0.0.1", rx.port(), 1, frame_of(1));
  EXPECT_EQ(h.take_logs(), std::vector<std::string>{"DDP udp host=127.0.0.1 port=" + port + " bytes=3 offset=1"});
}

TEST_F(DdpSend, ConcurrentSendersLogOnce) {
  // The clock stands still while 200 frames go out, so only one line is due. Two would mean that
  // two threads both passed the time check before either had recorded its line.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        try {
          send("127.0.0.1", rx.port(), i, frame_of(3));
        } catch (...) {
          // Counted here because an exception leaving a std::thread's function would end the whole
          // process.
          ++failures;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(h.take_logs().size(), 1u);
  // The time of that line is intact: T0 exactly, so the next line comes 0.5 s after it, not sooner.
  clock.advance(0.4);
  send("127.0.0.1", rx.port(), 0, frame_of(3));
  EXPECT_TRUE(h.take_logs().empty());
  clock.advance(0.1);
  send("127.0.0.1", rx.port(), 0, frame_of(3));
  EXPECT_EQ(h.take_logs().size(), 1u);
}

TEST(DdpHostCache, LiteralsSkipTheResolverAndNamesAreKeptForAWhile) {
  std::atomic<int> calls{0};
  bool fail = false;
  // The resolver is replaced by one that counts its calls and can be made to fail, and each lookup
  // is given its time in seconds, so expiry is tested without waiting. The 5.0 is how long an
  // address is kept.
  net::HostCache cache(
      [&](const std::string& host) -> std::uint32_t {
        ++calls;
        if (fail) throw std::runtime_error("no se pudo resolver " + host);
        return htonl(0x0A000001);
      },
      5.0);
  EXPECT_EQ(cache.lookup("192.168.1.50", 0), htonl(0xC0A80132));
  EXPECT_EQ(calls, 0);

  EXPECT_EQ(cache.lookup("wled-kitchen.local", 100.0), htonl(0x0A000001));
  EXPECT_EQ(cache.lookup("wled-kitchen.local", 104.9), htonl(0x0A000001));
  EXPECT_EQ(calls, 1);
  // The five seconds run from the resolution at 100.0, not from the last use: the lookup at 104.9
  // did not extend them, and at exactly 105.0 the name is resolved again.
  EXPECT_EQ(cache.lookup("wled-kitchen.local", 105.0), htonl(0x0A000001));
  EXPECT_EQ(calls, 2);

  // A failure is remembered for a second, so a render loop does not wait on the resolver every
  // frame, and forgotten after it, so a device that appears is found.
  fail = true;
  EXPECT_EQ(error_of([&] { cache.lookup("wled-garden.local", 200.0); }), "no se pudo resolver wled-garden.local");
  // The resolver would now succeed, so the error at 200.9 can only come from the cache, and the
  // call count confirms it.
  fail = false;
  EXPECT_EQ(error_of([&] { cache.lookup("wled-garden.local", 200.9); }), "no se pudo resolver wled-garden.local");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(cache.lookup("wled-garden.local", 201.0), htonl(0x0A000001));
  EXPECT_EQ(calls, 4);

  std::vector<std::thread> threads;
  // The loop variable is captured by value because it changes while the threads run; it gives each
  // thread a different starting name.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) cache.lookup("host" + std::to_string((t + i) % 8), 300.0);
    });
  for (auto& t : threads) t.join();
  // Four calls were made before the threads. With every lookup at 300.0 nothing expires, so eight
  // names and four threads add at most 32.
  EXPECT_LE(calls, 4 + 8 * 4);  // each name looked up at most once per racing thread
}

namespace {

// A receiving socket that also tells which port each datagram came from.
struct SourceReceiver {
  test::sock::Socket fd = test::sock::open(SOCK_DGRAM);
  int port = 0;
  SourceReceiver() {
    // The zeroed port lets the system choose a free one, which is read back after binding.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    test::sock::bind_ipv4(fd, a);
    port = test::sock::local_port(fd);
  }
  ~SourceReceiver() { test::sock::close(fd); }
  // Gives -1 when nothing could be received, which the callers' checks tell apart from a real
  // port.
  int next_source_port() {
    std::uint8_t buf[2048];
    int from = -1;
    if (test::sock::receive_from(fd, buf, sizeof buf, from, 2000) < 0) return -1;
    return from;
  }
};

std::size_t open_descriptors() { return test::open_handle_count(); }

}  // namespace

TEST_F(DdpSend, OneSocketPerSendingThreadKeptAcrossFrames) {
  SourceReceiver rx2;
  send("127.0.0.1", rx2.port, 0, frame_of(4));
  int mine = rx2.next_source_port();
  ASSERT_GT(mine, 0);
  // Counted after the first send, which has already opened this thread's socket; counted earlier,
  // that socket would look like a leak.
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 200; ++i) {
    send("127.0.0.1", rx2.port, i, frame_of(4));
    // The same source port on each frame means the same socket. Reading after every send also
    // keeps datagrams from piling up in the receiver.
    ASSERT_EQ(rx2.next_source_port(), mine) << "frame " << i;
  }
  EXPECT_EQ(open_descriptors(), before);  // none left behind, none opened
  // Another thread sends from a socket of its own, closed when the thread ends.
  int theirs = -1;
  // The join comes before the count so that the thread's socket is closed by then. Its datagram
  // waits in the receiver, and its port must differ because this thread's socket still holds the
  // first.
  std::thread([&] { send("127.0.0.1", rx2.port, 0, frame_of(4)); }).join();
  theirs = rx2.next_source_port();
  EXPECT_GT(theirs, 0);
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(open_descriptors(), before);
}
