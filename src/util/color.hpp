#pragma once
// A colour as the devices take it: three channels 0-255, red, green, blue.
namespace velarix {

struct RgbColor {
  int r = 0;
  int g = 0;
  int b = 0;
  bool operator==(const RgbColor&) const = default;
};

}  // namespace velarix
