// The Base64 decoder and the `ddp_send` data forms: any text decodes or fails with
// Base64Error; whatever is encoded with the standard alphabet decodes back to itself, also
// with the blanks and line breaks a server may wrap it in.
#include <cstdint>
#include <string>
#include <vector>

#include "devices/base64.hpp"
#include "devices/ddp.hpp"
#include "fuzz_values.hpp"

using namespace velarix;
using velarix::devices::Base64Error;

namespace {

// `wrap` counts groups of four characters, not characters: 19 breaks the text every 76, and 0
// leaves it in one line.
std::string encode(const std::vector<std::uint8_t>& bytes, std::size_t wrap) {
  static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t groups = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes fill 24 bits, read back six at a time. The single byte 0x4D gives n = 0x4D0000,
    // indices 19 and 16, hence "TQ==".
    std::uint32_t n = bytes[i] << 16;
    if (i + 1 < bytes.size()) n |= bytes[i + 1] << 8;
    if (i + 2 < bytes.size()) n |= bytes[i + 2];
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    // Padding follows from whether the byte exists, not from its value: a real zero byte can yield
    // 'A', never '='.
    out += i + 1 < bytes.size() ? ALPHABET[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? ALPHABET[n & 63] : '=';
    if (wrap && ++groups % wrap == 0) out += "\r\n";
  }
  return out;
}

// Base64Error is the one accepted failure; another exception type leaves this function and ends
// the run. The size check covers only the string forms.
void decode_any(const Json& data) {
  try {
    auto frame = devices::decode_ddp_data(data);
    if (frame && data.is_string() && frame->size() > data.get_ref<const std::string&>().size())
      fuzz::fail("decoded more bytes than characters");
  } catch (const Base64Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider in(bytes, size);
  std::size_t wrap = in.ConsumeIntegralInRange<std::size_t>(0, 20);
  std::string text = in.ConsumeRemainingBytesAsString();

  try {
    auto decoded = devices::base64_decode(text);
    // The division rounds down, so the 3 spare bytes leave room for a last partial group: 5
    // characters allow up to 6 bytes.
    if (decoded.size() > text.size() * 3 / 4 + 3) fuzz::fail("decoded more than the text can hold");
  } catch (const Base64Error&) {
  }

  std::vector<std::uint8_t> raw(text.begin(), text.end());
  std::string encoded = encode(raw, wrap);
  std::vector<std::uint8_t> back;
  try {
    back = devices::base64_decode(encoded);
  } catch (const Base64Error& e) {
    // Unlike for the raw text above, a refusal here is a failure, because encode() wrote the
    // input.
    fuzz::fail(std::string("valid Base64 refused: ") + e.what());
  }
  if (back != raw) fuzz::fail("Base64 round trip changed the bytes");

  decode_any(Json(text));
  decode_any(Json("base64:" + text));
  decode_any(Json{{"base64", text}});
  decode_any(Json{{"base64", encoded}});
  // Empty input counts too: the bare prefix must give an empty frame, not an absent one.
  auto frame = devices::decode_ddp_data(Json("base64:" + encoded));
  if (!frame || *frame != raw) fuzz::fail("base64: prefix form changed the bytes");
  return 0;
}
