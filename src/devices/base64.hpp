#pragma once
// Base64 as the server sends frames: the standard alphabet ("+", "/") with "=" padding,
// lenient about what surrounds the data. Characters outside the alphabet (line breaks,
// blanks, anything else) are skipped; a "=" that completes a group ends the data and the rest
// of the text is ignored; a "=" where no group can end is skipped. A text whose last group is
// left incomplete without padding fails.
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace velarix::devices {

class Base64Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::vector<std::uint8_t> base64_decode(std::string_view text);

}  // namespace velarix::devices
