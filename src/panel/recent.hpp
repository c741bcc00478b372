#pragma once
// What the application keeps for the page between two looks: the newest commands and log lines,
// numbered as they come, and the last frame of every segment. Each is filled from the
// connector's own threads by a call that copies and returns (a short lock, never a wait on the
// page), and read by the panel's threads with since().
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "panel/panel_source.hpp"

namespace velarix::panel {

// The Actividad list keeps this many commands; the Registro as many lines.
inline constexpr std::size_t PANEL_ACTIVITY_KEPT = 500;
inline constexpr std::size_t PANEL_LOG_LINES_KEPT = 1000;
// A frame keeps at most this many LEDs, and this many segments are kept at most: a list that
// runs away costs the page nothing past them.
inline constexpr std::size_t PANEL_MAX_LEDS = 4096;
inline constexpr std::size_t PANEL_MAX_STRIPS = 1024;

// The newest `capacity` items of a kind with a `seq` member (ActivityEntry, LogLine).
template <class T>
class Recent {
 public:
  explicit Recent(std::size_t capacity) : capacity_(capacity) {}

  // Numbers the item and keeps it; the oldest goes beyond the capacity. Returns the number.
  std::uint64_t push(T item) {
    std::lock_guard lock(mutex_);
    item.seq = next_++;
    items_.push_back(std::move(item));
    while (items_.size() > capacity_) items_.pop_front();
    return items_.back().seq;
  }

  // Those numbered after `after`, oldest first.
  std::vector<T> since(std::uint64_t after) const {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    for (const T& item : items_)
      if (item.seq > after) out.push_back(item);
    return out;
  }

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::uint64_t next_ = 1;
};

// The last frame sent to each (device, segment).
class FrameBoard {
 public:
  explicit FrameBoard(std::size_t max_strips = PANEL_MAX_STRIPS, std::size_t max_leds = PANEL_MAX_LEDS)
      : max_strips_(max_strips), max_leds_(max_leds) {}

  // Keeps a copy of `rgb` (three bytes per LED; at most max_leds LEDs) as the segment's frame. A
  // segment new beyond max_strips is not kept.
  void store(const std::string& device, std::int64_t segment, std::span<const std::uint8_t> rgb);
  // A device that left the list takes its strips with it.
  void forget(const std::string& device);
  // The frames stored after version `after`, oldest first.
  std::vector<StripFrame> since(std::uint64_t after) const;

 private:
  std::size_t max_strips_;
  std::size_t max_leds_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::int64_t>, StripFrame> strips_;
  std::uint64_t version_ = 0;
};

}  // namespace velarix::panel
