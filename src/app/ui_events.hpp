#pragma once
// What worker threads tell the window. Only the UI thread reads these, in `_drain_events`.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace velarix {

struct UiEvent {
  std::string kind;  // "status", "quality" or "log"; an empty kind is an empty record
  bool connected = false;        // status
  std::string quality;           // quality: the link quality word
  std::optional<double> rtt_ms;  // quality: round trip, none when no reply came
  bool ok = false;               // quality
  std::string text;              // log

  static UiEvent status(bool connected) {
    UiEvent e;
    e.kind = "status";
    e.connected = connected;
    return e;
  }
  static UiEvent quality_event(std::string word, std::optional<double> rtt_ms, bool ok) {
    UiEvent e;
    e.kind = "quality";
    e.quality = std::move(word);
    e.rtt_ms = rtt_ms;
    e.ok = ok;
    return e;
  }
  static UiEvent log(std::string text) {
    UiEvent e;
    e.kind = "log";
    e.text = std::move(text);
    return e;
  }
};

// Unbounded FIFO: many producers, one consumer. A producer never waits on the consumer.
class EventQueue {
 public:
  void put(UiEvent event) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(event));
  }
  std::optional<UiEvent> get_nowait() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    UiEvent e = std::move(items_.front());
    items_.pop_front();
    return e;
  }

 private:
  std::mutex mutex_;
  std::deque<UiEvent> items_;
};

}  // namespace velarix
