/*
 * Stores effect entries in a list of devices, each with its list of segments, and hands out
 * copies. A mutex covers each access to the lists, and storing also raises a change counter.
 * Searches are linear and compare URLs exactly, which the size limits keep affordable.
 */
#include "effects/effect_registry.hpp"

#include <algorithm>
#include <stdexcept>

namespace velarix::effects {

void EffectRegistry::store(const std::string& device_url, std::int64_t segment_id, const EffectEntry& entry) {
  std::lock_guard lock(effects_lock_);
  // Points into the vector, which erasing or growing would invalidate. Both happen only while it
  // is null, and it is then set from the new element.
  DeviceEntries* device = nullptr;
  for (auto& d : active_effects_)
    if (d.device_url == device_url) device = &d;
  if (device) {
    for (auto& [id, existing] : device->segments) {
      if (id == segment_id) {
        // Replacing skips the limit check, so a device with 256 segments can still be updated.
        existing = entry;
        changes_.fetch_add(1);
        return;
      }
    }
    if (device->segments.size() >= MAX_EFFECT_SEGMENTS) throw std::runtime_error(TOO_MANY_EFFECT_SEGMENTS);
  } else {
    if (active_effects_.size() >= MAX_EFFECT_DEVICES) {
      // Devices left without entries give up their place first.
      std::erase_if(active_effects_, [](const DeviceEntries& d) { return d.segments.empty(); });
      if (active_effects_.size() >= MAX_EFFECT_DEVICES) throw std::runtime_error(TOO_MANY_EFFECT_DEVICES);
    }
    device = &active_effects_.emplace_back(DeviceEntries{device_url, {}});
  }
  device->segments.emplace_back(segment_id, entry);
  changes_.fetch_add(1);
}

std::vector<DeviceEntries> EffectRegistry::snapshot() const {
  std::lock_guard lock(effects_lock_);
  return active_effects_;
}

std::vector<std::string> EffectRegistry::devices_with_entries() const {
  std::lock_guard lock(effects_lock_);
  std::vector<std::string> urls;
  for (const auto& d : active_effects_)
    if (!d.segments.empty()) urls.push_back(d.device_url);
  return urls;
}

SegmentEntries EffectRegistry::entries_of(const std::string& device_url) const {
  std::lock_guard lock(effects_lock_);
  for (const auto& d : active_effects_)
    if (d.device_url == device_url) return d.segments;
  return {};
}

}  // namespace velarix::effects

namespace velarix::effects {

void EffectRegistry::entries_of(const std::string& device_url, SegmentEntries& out, std::size_t& place) const {
  out.clear();
  std::lock_guard lock(effects_lock_);
  // `place` is only a hint: dropping an empty device shifts later ones, say from 5 to 4, so the
  // URL is compared before the position is used. A device that is not found leaves `out` empty and
  // `place` unchanged.
  if (place < active_effects_.size() && active_effects_[place].device_url == device_url) {
    out.assign(active_effects_[place].segments.begin(), active_effects_[place].segments.end());
    return;
  }
  for (std::size_t i = 0; i < active_effects_.size(); ++i)
    if (active_effects_[i].device_url == device_url) {
      place = i;
      out.assign(active_effects_[i].segments.begin(), active_effects_[i].segments.end());
      return;
    }
}

}  // namespace velarix::effects
