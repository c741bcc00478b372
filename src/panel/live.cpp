/*
 * Turns polled changes into Server-Sent Events text and fans it out to one bounded queue per
 * listener. A LiveFeed pass builds the events, the LiveHub wraps each one once and pushes the
 * shared text to its listeners, and whoever writes a stream drains its LiveSubscriber with take().
 * The hub and each subscriber have their own mutex, and the hub's is released before a
 * subscriber's is taken. LiveFeed keeps its cursors and last texts without a lock, so its passes
 * must not overlap.
 */
#include "panel/live.hpp"

#include <algorithm>

#include "panel/view_json.hpp"

namespace velarix::panel {

LiveSubscriber::LiveSubscriber(std::size_t max_events, std::size_t max_bytes,
                               std::shared_ptr<std::atomic<std::uint64_t>> dropped_total)
    : max_events_(max_events), max_bytes_(max_bytes), dropped_total_(std::move(dropped_total)) {}

void LiveSubscriber::push(const std::shared_ptr<const std::string>& event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Added before trimming: with a bound of 512 events, the 513th pushes out the first.
    queue_.push_back(event);
    bytes_ += event->size();
    // The newest event stays even when it alone is over the byte bound: it is what is true now.
    while (queue_.size() > 1 && (queue_.size() > max_events_ || bytes_ > max_bytes_)) {
      bytes_ -= queue_.front()->size();
      queue_.pop_front();
      ++dropped_;
      // This counter is shared with the hub, so its total keeps the losses of listeners that have
      // since gone.
      dropped_total_->fetch_add(1);
    }
  }
  cv_.notify_one();
}

std::optional<std::string> LiveSubscriber::take(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before sleeping too, so an event queued earlier is taken at once; a
  // timeout falls through with an empty queue.
  cv_.wait_for(lock, timeout, [this] { return closed_ || !queue_.empty(); });
  if (closed_) return std::nullopt;
  std::string out;
  if (dropped_ != dropped_told_) {
    // The number is the running total, not the difference: 3 lost and told, then 2 more, gives 5.
    out += "event: perdidos\ndata: {\"perdidos\":" + std::to_string(dropped_) + "}\n\n";
    dropped_told_ = dropped_;
  }
  out.reserve(out.size() + bytes_);
  for (const auto& event : queue_) out += *event;
  queue_.clear();
  bytes_ = 0;
  return out;
}

void LiveSubscriber::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    bytes_ = 0;
  }
  cv_.notify_all();
}

std::uint64_t LiveSubscriber::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

LiveHub::LiveHub(std::size_t max_subscribers, std::size_t queue_events, std::size_t queue_bytes)
    : max_subscribers_(max_subscribers), queue_events_(queue_events), queue_bytes_(queue_bytes) {}

std::shared_ptr<LiveSubscriber> LiveHub::subscribe() {
  std::shared_ptr<LiveSubscriber> subscriber;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || subscribers_.size() >= max_subscribers_) return nullptr;
    subscriber = std::make_shared<LiveSubscriber>(queue_events_, queue_bytes_, dropped_total_);
    subscribers_.push_back(subscriber);
  }
  cv_.notify_all();
  return subscriber;
}

void LiveHub::unsubscribe(const std::shared_ptr<LiveSubscriber>& subscriber) {
  // Erasing one that is no longer listed does nothing, as happens after close() has emptied the
  // list.
  std::lock_guard lock(mutex_);
  std::erase(subscribers_, subscriber);
}

void LiveHub::publish(const std::string& event, const std::string& data) {
  auto text = std::make_shared<const std::string>("event: " + event + "\ndata: " + data + "\n\n");
  std::vector<std::shared_ptr<LiveSubscriber>> listeners;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps each listener alive while it is pushed to outside the hub's lock; one closed
    // meanwhile ignores the push.
    listeners = subscribers_;
  }
  for (const auto& subscriber : listeners) subscriber->push(text);
}

std::size_t LiveHub::subscribers() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

bool LiveHub::wait_for_subscriber() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return closed_ || !subscribers_.empty(); });
  return !closed_;
}

void LiveHub::close() {
  std::vector<std::shared_ptr<LiveSubscriber>> listeners;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    listeners.swap(subscribers_);
  }
  cv_.notify_all();
  for (const auto& subscriber : listeners) subscriber->close();
}

// At least 1, since tick() takes a remainder by it.
LiveFeed::LiveFeed(PanelSource& source, LiveHub& hub, unsigned snapshot_every)
    : source_(source), hub_(hub), snapshot_every_(std::max(1u, snapshot_every)) {}

void LiveFeed::tick() {
  // Frames in events of a bounded size, so a long list never makes one event that no queue
  // can hold.
  std::vector<StripFrame> frames = source_.frames_since(frames_after_);
  Json batch = Json::array();
  std::size_t batch_bytes = 0;
  for (const StripFrame& frame : frames) {
    // The highest version is kept, so the frames need not arrive in order.
    frames_after_ = std::max(frames_after_, frame.version);
    Json one = frame_json(frame);
    // Counted as the rgb text plus a flat 64, not as the finished JSON's length.
    std::size_t size = one["rgb"].get_ref<const std::string&>().size() + 64;
    // With three frames counted at 30064 each, two make 60128 and the third would pass 65536, so
    // the two go out first.
    if (!batch.empty() && batch_bytes + size > PANEL_FRAMES_EVENT_BYTES) {
      hub_.publish("tiras", json_text(batch));
      batch = Json::array();
      batch_bytes = 0;
    }
    batch.push_back(std::move(one));
    batch_bytes += size;
  }
  if (!batch.empty()) hub_.publish("tiras", json_text(batch));

  std::vector<LogLine> lines = source_.log_since(log_after_);
  if (!lines.empty()) {
    // Takes the last line's seq as the newest, so the source must return lines in ascending order.
    log_after_ = std::max(log_after_, lines.back().seq);
    hub_.publish("registro", json_text(log_json(lines)));
  }
  std::vector<ActivityEntry> entries = source_.activity_since(activity_after_);
  if (!entries.empty()) {
    activity_after_ = std::max(activity_after_, entries.back().seq);
    hub_.publish("actividad", json_text(activity_json(entries)));
  }

  // The count starts at 0, so the first pass sends the snapshots; with 10, the next is the
  // eleventh.
  if (passes_++ % snapshot_every_ == 0) {
    Json status = status_json(source_.status());
    status["eventos_perdidos"] = hub_.dropped();
    publish_if_changed("estado", json_text(status), last_status_);
    publish_if_changed("dispositivos", json_text(devices_json(source_.devices())), last_devices_);
    publish_if_changed("juegos", json_text(games_json(source_.games())), last_games_);
  }
}

void LiveFeed::publish_if_changed(const char* event, std::string text, std::string& last) {
  if (text == last) return;
  hub_.publish(event, text);
  // Remembered only once publish has returned: if it throws, the text still counts as unsent.
  last = std::move(text);
}

}  // namespace velarix::panel
