#pragma once
// active_effects: the effects the connector renders itself, by device base URL and segment id.
// Devices and segments keep the order in which they were first added (a replaced entry keeps
// its place), and a device stays listed once its last entry is removed, until room is needed
// for another. One lock guards both levels; readers take copies.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "effects/catalogue.hpp"

namespace velarix::effects {

// Each device with entries holds one descriptor while it renders (its kept HTTP connection; the
// loop's threads and its one UDP socket are shared). Entries outlive the game that held the
// device, and URLs that differ in any character are different devices, so without a bound a
// server could exhaust the process's descriptors and starve its own link. A large venue has a
// few hundred controllers; the open-file limit the program raises at start leaves room for these
// and for its link.
inline constexpr std::size_t MAX_EFFECT_DEVICES = 256;
// A controller's segments, with room to spare: ids beyond what the device has find nothing to
// draw but are still kept.
inline constexpr std::size_t MAX_EFFECT_SEGMENTS = 256;
inline constexpr const char* TOO_MANY_EFFECT_DEVICES = "demasiados dispositivos con efectos locales";
inline constexpr const char* TOO_MANY_EFFECT_SEGMENTS = "demasiados segmentos con efectos locales";

struct EffectEntry {
  std::int64_t effect = 0;  // 0-124 for a renderer of the catalogue; any other draws as Solid
  RgbColor color = DEFAULT_EFFECT_COLOR;
  int brightness = DEFAULT_EFFECT_BRIGHTNESS;
  double start_time = 0;  // wall-clock seconds; the effect's time runs from here
};

using SegmentEntries = std::vector<std::pair<std::int64_t, EffectEntry>>;

struct DeviceEntries {
  std::string device_url;
  SegmentEntries segments;
};

class EffectRegistry {
 public:
  // Adds or replaces the entry of one segment. Throws, changing nothing, with
  // TOO_MANY_EFFECT_DEVICES when a device would be added past MAX_EFFECT_DEVICES devices with
  // entries, or TOO_MANY_EFFECT_SEGMENTS past MAX_EFFECT_SEGMENTS entries on one device.
  void store(const std::string& device_url, std::int64_t segment_id, const EffectEntry& entry);
  // Removes it and runs `on_removed` while still holding the lock, so its log line is queued in
  // the order of the changes. False when there was no such entry.
  template <class F>
  bool remove(const std::string& device_url, std::int64_t segment_id, F&& on_removed) {
    std::lock_guard lock(effects_lock_);
    for (auto& device : active_effects_) {
      if (device.device_url != device_url) continue;
      for (auto it = device.segments.begin(); it != device.segments.end(); ++it) {
        if (it->first != segment_id) continue;
        device.segments.erase(it);
        changes_.fetch_add(1);
        on_removed();
        return true;
      }
      return false;
    }
    return false;
  }

  // Both levels copied, so changes made meanwhile touch none of it.
  std::vector<DeviceEntries> snapshot() const;
  // The entries of one device, copied; empty when it has none.
  SegmentEntries entries_of(const std::string& device_url) const;
  // The same into `out`, whose room is reused (a render pass copies them twenty times a second);
  // `place` remembers where the device was found, so the next copy looks there first.
  void entries_of(const std::string& device_url, SegmentEntries& out, std::size_t& place) const;
  // Counts every change of the entries, so a reader can tell that nothing changed.
  std::uint64_t changes() const { return changes_.load(); }
  // The devices that have at least one entry, in the registry's order.
  std::vector<std::string> devices_with_entries() const;

 private:
  mutable std::mutex effects_lock_;
  std::atomic<std::uint64_t> changes_{0};
  std::vector<DeviceEntries> active_effects_;
};

}  // namespace velarix::effects
