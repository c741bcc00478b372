/*
 * Draws the effect Frames of each device and sends them by DDP, either as one synchronous pass
 * through a DeviceIo or as endless passes on an event loop. In the loop, supervise makes a Lane
 * per device, and each Lane cycles through start_pass, a state read, read_done, flush and
 * finish_pass, which arms the timer for the next start_pass. Both routes share draw_entries and
 * log_entries, joined by an error list with one slot per entry. Lanes, batch and random source are
 * used without a lock because their steps run on the loop's thread; blocking reads go to a helper
 * thread that posts its results back.
 */
#include "effects/render_loop.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "devices/ddp.hpp"
#include "devices/segment_scan.hpp"
#include "devices/wled.hpp"
#include "net/device_loop.hpp"
#include "net/http_client.hpp"
#include "net/udp.hpp"
#include "net/udp_batch.hpp"
#include "util/json_rules.hpp"
#include "util/log_text.hpp"

namespace velarix::effects {

namespace {

// Draws every entry from its segment's bounds (or fails each with the read's error), handing each
// Frame to `emit`, which sends or queues it and may throw. `errors[i]` is left empty for an entry
// that drew or had nothing to draw.
template <class Emit>
void draw_entries(const SegmentEntries& entries, const std::vector<devices::SegmentLookup>& segments,
                  const std::string& read_error, double now, RandomSource& rng, std::vector<std::string>& errors,
                  Emit&& emit) {
  errors.resize(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The vector is reused from pass to pass, so a slot may still hold the last pass's text.
    errors[i].clear();
    try {
      // A failed read is thrown once per entry, so every segment gets its own error and its own
      // fold in log_entries.
      if (!read_error.empty()) throw std::runtime_error(read_error);
      // at() turns a lookup list shorter than the entries into an error of that entry.
      const devices::SegmentLookup& segment = segments.at(i);
      if (!segment.error.empty()) throw std::runtime_error(segment.error);
      if (!segment.bounds || segment.bounds->length == 0) continue;
      const EffectEntry& entry = entries[i].second;
      Frame frame = render_effect(entry.effect, static_cast<int>(segment.bounds->length), entry.color, entry.brightness,
                                  now - entry.start_time, rng);
      // Inside the try, so a send that throws marks this entry only and the next ones are still
      // drawn.
      emit(i, segment.bounds->start, frame);
    } catch (const std::exception& e) {
      errors[i] = e.what();
    }
  }
}

// The log lines of a pass, in the entries' order, folded when there is a fold.
void log_entries(const SegmentEntries& entries, const std::vector<std::string>& errors, double now, const LogSink& log,
                 RepeatFold* fold) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (errors[i].empty()) {
      // An entry without an error ends its segment's fold, which may hand back a line it was still
      // holding.
      if (fold)
        if (auto held = fold->end(std::to_string(entries[i].first))) log(std::move(*held));
      continue;
    }
    std::string line = render_error_line(errors[i]);
    if (!fold) log(std::move(line));
    else
      for (auto& out : fold->offer(std::to_string(entries[i].first), line, now)) log(std::move(out));
  }
  // The entries above only touch folds of segments still listed. Folds of segments that have left
  // the registry are ended below, and with no keys that search is skipped.
  if (!fold || fold->keys() == 0) return;
  auto listed = [&](const std::string& key) {
    for (const auto& [segment_id, entry] : entries)
      if (std::to_string(segment_id) == key) return true;
    return false;
  };
  for (auto& line : fold->end_unless(listed)) log(std::move(line));
}

// Keeps the entries' order, since draw_entries pairs lookup i with entry i.
std::vector<std::int64_t> ids_of(const SegmentEntries& entries) {
  std::vector<std::int64_t> ids;
  ids.reserve(entries.size());
  for (const auto& [segment_id, entry] : entries) ids.push_back(segment_id);
  return ids;
}

}  // namespace

void _render_effect_ddp(devices::DeviceIo& io, const devices::DeviceAddress& device,
                        const devices::SegmentLookup& segment, const EffectEntry& entry, double now, RandomSource& rng) {
  double elapsed = now - entry.start_time;
  if (!segment.error.empty()) throw std::runtime_error(segment.error);
  if (!segment.bounds || segment.bounds->length == 0) return;
  const devices::SegmentBounds& bounds = *segment.bounds;
  Frame frame =
      render_effect(entry.effect, static_cast<int>(bounds.length), entry.color, entry.brightness, elapsed, rng);
  io.ddp_send(device, devices::DDP_PORT_DEFAULT, bounds.start, frame.bytes());
}

std::string render_error_line(const std::string& reason) { return "Error renderizando efecto: " + cut_for_log(reason); }

void render_device_pass(devices::DeviceIo& io, const LogSink& log, const devices::DeviceAddress& device,
                        const SegmentEntries& entries, double now, RandomSource& rng, RepeatFold* fold) {
  std::vector<devices::SegmentLookup> segments;
  std::string read_error;
  try {
    segments = io.wled_segment_bounds(device, ids_of(entries));
  } catch (const std::exception& e) {
    // The failure is kept, not rethrown: segments stays empty, and draw_entries tests read_error
    // before it indexes them.
    read_error = e.what();
  }
  std::vector<std::string> errors;
  draw_entries(entries, segments, read_error, now, rng, errors, [&](std::size_t, std::int64_t start, const Frame& frame) {
    io.ddp_send(device, devices::DDP_PORT_DEFAULT, start, frame.bytes());
  });
  log_entries(entries, errors, now, log, fold);
}

// ---- the loop

// One device's passes. Its buffers are reused from pass to pass.
struct EffectsLoop::Lane {
  // The registry's keys are base URLs already; the address is still made the one way there is.
  Lane(net::EventLoop& loop, std::string url_)
      : url(std::move(url_)), device(devices::device_address(url)), pause(loop) {
    if (auto address = net::parse_ipv4_literal(device.host())) {
      literal = true;
      this->address = *address;
    }
    // Without a target for the kept connection, get stays null and start_pass takes the
    // blocking_read route instead.
    if (auto target = net::http_get_target(device.base_url() + devices::WLED_STATE_PATH))
      get = std::make_unique<net::KeptGet>(loop, std::move(*target), devices::DEVICE_TIMEOUT_SEC,
                                           net::MAX_BODY_BYTES_DEFAULT);
  }
  std::string url;
  devices::DeviceAddress device;
  std::unique_ptr<net::KeptGet> get;  // none: read through the device interface on the helper
  net::LoopTimer pause;
  RepeatFold fold;
  SegmentEntries entries;
  std::vector<std::int64_t> ids;
  std::size_t place = 0;  // where the registry last had the device
  devices::SegmentScanner scanner;
  std::vector<devices::SegmentLookup> segments;
  std::vector<std::string> errors;
  std::size_t sent = 0;  // frames of this pass in the batch
  std::int64_t last_start = 0;
  std::size_t last_bytes = 0;
  double now = 0;
  std::uint32_t address = 0;
  bool literal = false;  // an address written out: never looked up
  std::string address_error;
};

EffectsLoop::EffectsLoop(devices::DeviceIo& io, LogSink log, const WallClock& clock, const EffectRegistry& registry,
                         const StopEvent& stop)
    : io_(io),
      log_(std::move(log)),
      clock_(clock),
      registry_(registry),
      stop_(stop),
      loop_(std::make_unique<net::EventLoop>()),
      batch_(std::make_unique<net::DatagramBatch>()),
      supervisor_(std::make_unique<net::LoopTimer>(*loop_)) {
  // Posted rather than called, so that lanes are first made on the loop's thread.
  loop_->post([this] { supervise(); });
}

EffectsLoop::~EffectsLoop() { join(); }

void EffectsLoop::supervise() {
  if (stop_.is_set()) return;
  double pause = EFFECTS_PAUSE_SEC;
  try {
    // A device gains its first entry only through a change of the registry.
    std::uint64_t changes = registry_.changes();
    // With no lanes the registry is listed at every turn, changed or not. The counter is read
    // before the listing, so a change that lands in between differs from seen_changes_ next time
    // and causes another look.
    if (changes == seen_changes_ && !lanes_.empty()) return supervisor_->after(pause, [this] { supervise(); });
    seen_changes_ = changes;
    for (const std::string& url : registry_.devices_with_entries()) {
      // A running lane needs nothing here: it reads its entries afresh at the start of each pass.
      if (lanes_.count(url)) continue;
      // Held by pointer so that the Lane keeps its address; timers and callbacks capture a
      // reference to it.
      Lane& lane = *lanes_.emplace(url, std::make_unique<Lane>(*loop_, url)).first->second;
      lanes_alive_.store(lanes_.size());
      start_pass(lane);
    }
  } catch (const std::exception& e) {
    log_("Error en effects_loop: " + cut_for_log(e.what()));
    pause = EFFECTS_ERROR_PAUSE_SEC;
  }
  supervisor_->after(pause, [this] { supervise(); });
}

void EffectsLoop::start_pass(Lane& lane) {
  if (stop_.is_set()) return;
  try {
    registry_.entries_of(lane.url, lane.entries, lane.place);
    // end_lane frees the lane, so nothing may touch it after this call.
    if (lane.entries.empty()) return end_lane(lane.url);
    // Taken before the read, so the time a device needs to reply does not shift its animation.
    lane.now = clock_.now();
    lane.ids.clear();
    for (const auto& [segment_id, entry] : lane.entries) lane.ids.push_back(segment_id);
    auto read = [this, &lane] {
      if (lane.get) {
        lane.get->get([this, &lane](const net::HttpReplyReader* reply, const std::string& error) {
          read_done(lane, reply ? std::string_view(reply->body()) : std::string_view(), nullptr, error);
        });
      } else {
        blocking_read(lane);
      }
    };
    // An empty name would mean "any address", which sends to this very machine.
    if (lane.device.host().empty()) {
      lane.address_error = "host invalido";
      // The read still runs, so the pass ends in the usual way and each entry that draws reports
      // the address error from read_done.
      return read();
    }
    if (lane.literal) return read();
    // The callback holds a copy of read because it can run after this function has returned.
    loop_->resolve(lane.device.host(), [&lane, read](std::uint32_t address, const std::string& error) {
      lane.address = address;
      lane.address_error = error;
      read();
    });
  } catch (const std::exception& e) {
    log_("Error en effects_loop: " + cut_for_log(e.what()));
    // The lane must be re-armed even after a failure: supervise skips a device that has a lane, so
    // without a timer it would never draw again.
    finish_pass(lane, EFFECTS_ERROR_PAUSE_SEC);
  }
}

// Takes the state in one of two forms: looked_up from the helper thread, or else the reply body to
// scan. A non-empty error means neither is looked at.
void EffectsLoop::read_done(Lane& lane, std::string_view body, const std::vector<devices::SegmentLookup>* looked_up,
                            const std::string& error) {
  double pause = EFFECTS_PAUSE_SEC;
  try {
    std::string read_error = error;
    if (read_error.empty()) {
      try {
        if (looked_up) lane.segments = *looked_up;
        else devices::scan_segment_bounds(body, lane.ids, lane.scanner, lane.segments);
      } catch (const std::exception& e) {
        read_error = e.what();
      }
    }
    const std::int64_t now_ms = clock_.now_ms();
    lane.sent = 0;
    draw_entries(lane.entries, lane.segments, read_error, lane.now, rng_, lane.errors,
                 [&](std::size_t i, std::int64_t start, const Frame& frame) {
                   // Thrown only after the Frame is drawn, so a read, segment or render error of
                   // the entry is reported in preference to the address.
                   if (!lane.address_error.empty()) throw std::runtime_error(lane.address_error);
                   auto data = frame.bytes();
                   auto header = devices::build_ddp_header(now_ms, devices::ddp_byte_offset(start), data.size());
                   auto room = batch_->add(lane.address, devices::DDP_PORT_DEFAULT, header.size() + data.size());
                   std::memcpy(room.data(), header.data(), header.size());
                   if (!data.empty()) std::memcpy(room.data() + header.size(), data.data(), data.size());
                   // Pushed in step with batch_->add, because flush finds the entry of datagram k
                   // at owners_[k].
                   owners_.push_back({&lane, i});
                   ++lane.sent;
                   lane.last_start = start;
                   lane.last_bytes = data.size();
                 });
    // The frames go out once every device whose reply came in this turn of the loop has drawn:
    // one system call for all of them.
    flushing_.push_back(&lane);
    // Only the first lane to queue posts the flush; later ones join it. flush empties the list, so
    // the next first lane posts again.
    if (flushing_.size() == 1) loop_->post([this] { flush(); });
    // flush finishes this pass. Falling through to finish_pass would arm the next one before the
    // frames are sent and logged.
    return;
  } catch (const std::exception& e) {
    log_("Error en effects_loop: " + cut_for_log(e.what()));
    pause = EFFECTS_ERROR_PAUSE_SEC;
  }
  finish_pass(lane, pause);
}

void EffectsLoop::flush() {
  batch_->send([&](std::size_t k, const std::string& why) {
    auto [lane, entry] = owners_[k];
    // Fills the slot that drawing left empty, so log_entries reports a failed send like a failed
    // Frame.
    lane->errors[entry] = why;
    --lane->sent;
  });
  owners_.clear();
  // A pass that ends here may end its device, which changes flushing_: work on a copy.
  std::swap(flushing_, flushed_);
  for (Lane* lane : flushed_) {
    try {
      // One time stamp serves all devices, so they share the log interval. The sent count is
      // tested first, so a lane that sent nothing does not use up the turn.
      if (lane->sent > 0 && take_log_turn(last_send_log_, clock_.now(), devices::DDP_LOG_INTERVAL_SEC))
        log_("DDP udp host=" + cut_for_log(lane->device.host()) + " port=" + std::to_string(devices::DDP_PORT_DEFAULT) +
             " bytes=" + std::to_string(lane->last_bytes) +
             " offset=" + std::to_string(lane->last_start));
      log_entries(lane->entries, lane->errors, lane->now, log_, &lane->fold);
      finish_pass(*lane, EFFECTS_PAUSE_SEC);
    } catch (const std::exception& e) {
      log_("Error en effects_loop: " + cut_for_log(e.what()));
      finish_pass(*lane, EFFECTS_ERROR_PAUSE_SEC);
    }
  }
  flushed_.clear();
}

double pause_to_tick(double now_sec, double pause) {
  // With now_sec 12.3456 and pause 0.05 the sum 12.3956 rounds up to 12.396, a wait of 0.0504; a
  // device ending at 12.3459 is due at 12.396 too. The max below keeps rounding errors from making
  // the wait shorter than pause.
  double due = std::ceil((now_sec + pause) * 1000.0) / 1000.0;
  return std::max(pause, due - now_sec);
}

void EffectsLoop::finish_pass(Lane& lane, double pause) {
  // Once stop is set no timer is armed, and the lane lies idle until join frees it.
  if (stop_.is_set()) return;
  double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  lane.pause.after(pause_to_tick(now, pause), [this, &lane] { start_pass(lane); });
}

void EffectsLoop::end_lane(const std::string& url) {
  auto it = lanes_.find(url);
  if (it == lanes_.end()) return;
  // The predicate keeps no key, so every line still held is logged before the fold is freed.
  for (auto& line : it->second->fold.end_unless([](const std::string&) { return false; })) log_(std::move(line));
  // url may be the lane's own string, so it must not be read after the erase.
  lanes_.erase(it);
  lanes_alive_.store(lanes_.size());
}

void EffectsLoop::blocking_read(Lane& lane) {
  std::lock_guard lock(helper_mutex_);
  // Tested under the same lock in which join sets it, so no helper thread can start once join has
  // gone on to look for one.
  if (helper_stop_) return;
  if (!helper_.joinable()) helper_ = std::thread([this] { helper_loop(); });
  // The device and ids are copied for the helper, which only passes the lane reference along. The
  // lane outlives the read, as only its own next start_pass or join removes it.
  helper_jobs_.push_back([this, &lane, device = lane.device, ids = lane.ids] {
    auto segments = std::make_shared<std::vector<devices::SegmentLookup>>();
    std::string error;
    try {
      *segments = io_.wled_segment_bounds(device, ids);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Back to the loop's thread, since read_done uses the lane, the batch and the random source.
    // The shared pointer keeps the lookups alive until then.
    loop_->post([this, &lane, segments, error] {
      read_done(lane, {}, error.empty() ? segments.get() : nullptr, error);
    });
  });
  helper_cv_.notify_one();
}

void EffectsLoop::helper_loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(helper_mutex_);
      helper_cv_.wait(lock, [&] { return helper_stop_ || !helper_jobs_.empty(); });
      // Stop comes before the queue: jobs still waiting are dropped.
      if (helper_stop_) return;
      job = std::move(helper_jobs_.front());
      helper_jobs_.erase(helper_jobs_.begin());
    }
    // Run without the lock, so a slow device does not block the loop's thread in blocking_read.
    job();
  }
}

void EffectsLoop::join() {
  // The destructor calls join again after an explicit one; the second call does nothing.
  std::call_once(joined_, [this] {
    {
      std::lock_guard lock(helper_mutex_);
      helper_stop_ = true;
    }
    helper_cv_.notify_all();
    // The helper ends first because its running job posts to the loop. join therefore waits for a
    // read in progress.
    if (helper_.joinable()) helper_.join();
    loop_->stop();
    // The loop has stopped: what it held is safe to touch and to free here.
    for (auto& [url, lane] : lanes_)
      for (auto& line : lane->fold.end_unless([](const std::string&) { return false; })) log_(std::move(line));
    // These lists hold plain pointers to lanes, so they are emptied before the lanes are freed.
    owners_.clear();
    flushing_.clear();
    lanes_.clear();
    lanes_alive_.store(0);
    supervisor_.reset();
  });
}

}  // namespace velarix::effects
