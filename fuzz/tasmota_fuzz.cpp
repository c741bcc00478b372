// The Tasmota command normaliser and the URL encoding of its result, on any text or JSON value
// the server could send as "cmnd" and "auth".
#include <cstdint>
#include <string>

#include "devices/tasmota.hpp"
#include "devices/text_rules.hpp"
#include "fuzz_values.hpp"
#include "util/json_reader.hpp"

using namespace velarix;

namespace {

bool allowed_in_url(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '~' || c == '/' || c == '%';
}

std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void check(const Json& cmnd) {
  std::string normalized;
  try {
    normalized = devices::normalize_tasmota_command(cmnd);
  } catch (const std::runtime_error&) {
    if (cmnd.is_string()) fuzz::fail("a text command refused");
    return;
  }
  // Several lines become one Backlog line: no break may survive into the URL.
  auto lines = devices::split_lines(normalized);
  if (lines.size() > 1) fuzz::fail("line break left in a normalised command");
  if (normalized != devices::strip_space(normalized)) fuzz::fail("blanks left around a normalised command");
  std::string encoded = devices::tasmota_percent_encode(normalized);
  for (unsigned char c : encoded)
    if (!allowed_in_url(c)) fuzz::fail("unencoded byte in the command URL");
  if (percent_decode(encoded) != normalized) fuzz::fail("percent-encoding lost bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(bytes), size);
  check(Json(text));
  try {
    Json value = read_json(text);
    check(value);
    (void)devices::tasmota_auth(value);
  } catch (const JsonError&) {
  }
  FuzzedDataProvider in(bytes, size);
  Json loose = fuzz::loose_value(in, {"username", "password"});
  (void)devices::tasmota_auth(loose);
  check(loose);
  return 0;
}
