#pragma once
// What worker threads tell the window. Only the UI thread reads these, in `_drain_events`.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "util/log_text.hpp"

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

// Bounded FIFO: many producers, one consumer. A producer never waits on the consumer. When the
// queue is full, in lines or in bytes of log text, a log line is dropped and counted; status
// and quality events, which are few and which the window must not miss, get a small reserve
// above the bound. A log line longer than LOG_LINE_MAX_BYTES is cut to it on the way in.
class EventQueue {
 public:
  static constexpr std::size_t CAPACITY = 10000;
  static constexpr std::size_t CAPACITY_BYTES = 4u * 1024u * 1024u;
  static constexpr std::size_t STATUS_RESERVE = 64;

  void put(UiEvent event) {
    if (event.text.size() > LOG_LINE_MAX_BYTES) event.text = cut_for_log(event.text, LOG_LINE_MAX_BYTES);
    std::lock_guard lock(mutex_);
    bool is_log = event.kind == "log";
    std::size_t limit = is_log ? CAPACITY : CAPACITY + STATUS_RESERVE;
    if (items_.size() >= limit || (is_log && bytes_ + event.text.size() > CAPACITY_BYTES)) {
      ++dropped_;
      return;
    }
    bytes_ += event.text.size();
    items_.push_back(std::move(event));
  }
  std::optional<UiEvent> get_nowait() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    UiEvent e = std::move(items_.front());
    items_.pop_front();
    bytes_ -= e.text.size();
    return e;
  }
  // Events dropped since the last call.
  std::size_t take_dropped() {
    std::lock_guard lock(mutex_);
    return std::exchange(dropped_, 0);
  }

 private:
  std::mutex mutex_;
  std::deque<UiEvent> items_;
  std::size_t bytes_ = 0;  // of the texts queued
  std::size_t dropped_ = 0;
};

}  // namespace velarix
