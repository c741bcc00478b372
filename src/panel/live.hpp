#pragma once
// Live updates for the open pages, as Server-Sent Events. One feed thread asks the source what
// changed, ten times a second and only while a page listens, and hands every event to each
// listener's bounded queue. A listener that cannot keep up loses its oldest events, counted, and
// is told so, so that it reloads what it missed; nothing on the connector's side ever waits for
// a page.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "panel/panel_source.hpp"

namespace velarix::panel {

inline constexpr std::size_t PANEL_STREAM_EVENTS = 512;
inline constexpr std::size_t PANEL_STREAM_BYTES = 1u << 20;
// One event of frames holds about this much; a frame larger than it goes alone.
inline constexpr std::size_t PANEL_FRAMES_EVENT_BYTES = 64u * 1024u;

class LiveSubscriber {
 public:
  LiveSubscriber(std::size_t max_events, std::size_t max_bytes, std::shared_ptr<std::atomic<std::uint64_t>> dropped_total);

  // Queues one event's text; the oldest go while it would hold more than its bounds.
  void push(const std::shared_ptr<const std::string>& event);
  // Waits up to `timeout` and takes everything queued, as the text to write: first a
  // "perdidos" event when events were lost since the last take. Empty when nothing came (time
  // for a keep-alive comment); nullopt once closed.
  std::optional<std::string> take(std::chrono::milliseconds timeout);
  void close();
  std::uint64_t dropped() const;

 private:
  std::size_t max_events_;
  std::size_t max_bytes_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_total_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t dropped_told_ = 0;
  bool closed_ = false;
};

class LiveHub {
 public:
  LiveHub(std::size_t max_subscribers, std::size_t queue_events = PANEL_STREAM_EVENTS,
          std::size_t queue_bytes = PANEL_STREAM_BYTES);

  // A new listener; null when there are max_subscribers already, or once closed.
  std::shared_ptr<LiveSubscriber> subscribe();
  void unsubscribe(const std::shared_ptr<LiveSubscriber>& subscriber);
  // `data` is one line of JSON; the event's text is made once for every listener.
  void publish(const std::string& event, const std::string& data);
  std::size_t subscribers() const;
  // Events lost by slow listeners, over all that ever listened.
  std::uint64_t dropped() const { return dropped_total_->load(); }
  // Until a listener is there (true) or the hub is closed (false).
  bool wait_for_subscriber();
  // Ends every listener's stream and refuses new ones.
  void close();

 private:
  std::size_t max_subscribers_;
  std::size_t queue_events_;
  std::size_t queue_bytes_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_total_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<LiveSubscriber>> subscribers_;
  bool closed_ = false;
};

// What changed since the last pass, as events: "tiras" (frames), "registro" (log lines) and
// "actividad" (commands) every pass; "estado", "dispositivos" and "juegos" every
// `snapshot_every` passes, when they differ from what was sent last.
class LiveFeed {
 public:
  LiveFeed(PanelSource& source, LiveHub& hub, unsigned snapshot_every = 10);
  void tick();

 private:
  void publish_if_changed(const char* event, std::string text, std::string& last);

  PanelSource& source_;
  LiveHub& hub_;
  unsigned snapshot_every_;
  unsigned passes_ = 0;
  std::uint64_t frames_after_ = 0;
  std::uint64_t log_after_ = 0;
  std::uint64_t activity_after_ = 0;
  std::string last_status_;
  std::string last_devices_;
  std::string last_games_;
};

}  // namespace velarix::panel
