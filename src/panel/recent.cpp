/*
 * Holds one frame per device and segment in a map, with a single mutex guarding both the map and
 * the version counter. Storing replaces the strip's previous frame and stamps it with the next
 * version. A reader that passes the highest version it has seen therefore gets only later frames,
 * and frames overwritten between two reads are skipped.
 */
#include "panel/recent.hpp"

#include <algorithm>

namespace velarix::panel {

void FrameBoard::store(const std::string& device, std::int64_t segment, std::span<const std::uint8_t> rgb) {
  // Drops a trailing partial LED: 8 bytes give 8 / 3 = 2 LEDs, so 6 bytes are kept.
  std::size_t bytes = std::min(rgb.size() / 3, max_leds_) * 3;
  std::lock_guard lock(mutex_);
  auto key = std::make_pair(device, segment);
  auto it = strips_.find(key);
  if (it == strips_.end()) {
    if (strips_.size() >= max_strips_) return;
    it = strips_.emplace(key, StripFrame{device, segment, 0, {}}).first;
  }
  // assign() reuses the strip's buffer: the render loop pays a copy, not an allocation.
  it->second.rgb.assign(rgb.begin(), rgb.begin() + static_cast<std::ptrdiff_t>(bytes));
  // Incremented before use, so versions start at 1 and since(0) returns every strip.
  it->second.version = ++version_;
}

void FrameBoard::forget(const std::string& device) {
  std::lock_guard lock(mutex_);
  std::erase_if(strips_, [&](const auto& entry) { return entry.first.first == device; });
}

std::vector<StripFrame> FrameBoard::since(std::uint64_t after) const {
  std::vector<StripFrame> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, frame] : strips_)
      if (frame.version > after) out.push_back(frame);
  }
  std::sort(out.begin(), out.end(), [](const StripFrame& a, const StripFrame& b) { return a.version < b.version; });
  return out;
}

}  // namespace velarix::panel
