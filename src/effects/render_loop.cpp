#include "effects/render_loop.hpp"

#include <optional>
#include <stdexcept>
#include <vector>

#include "devices/ddp.hpp"
#include "devices/wled.hpp"
#include "util/json_rules.hpp"
#include "util/log_text.hpp"

namespace velarix::effects {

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
  std::vector<std::int64_t> ids;
  ids.reserve(entries.size());
  for (const auto& [segment_id, entry] : entries) ids.push_back(segment_id);
  std::vector<devices::SegmentLookup> segments;
  std::string read_error;
  try {
    segments = io.wled_segment_bounds(device, ids);
  } catch (const std::exception& e) {
    read_error = e.what();
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [segment_id, entry] = entries[i];
    std::string key = std::to_string(segment_id);
    try {
      if (!read_error.empty()) throw std::runtime_error(read_error);
      _render_effect_ddp(io, device, segments.at(i), entry, now, rng);
    } catch (const std::exception& e) {
      std::string line = render_error_line(e.what());
      if (!fold) log(std::move(line));
      else
        for (auto& out : fold->offer(key, line, now)) log(std::move(out));
      continue;
    }
    if (fold)
      if (auto held = fold->end(key)) log(std::move(*held));
  }
  if (!fold) return;
  auto listed = [&](const std::string& key) {
    for (const auto& [segment_id, entry] : entries)
      if (std::to_string(segment_id) == key) return true;
    return false;
  };
  for (auto& line : fold->end_unless(listed)) log(std::move(line));
}

EffectsLoop::EffectsLoop(devices::DeviceIo& io, LogSink log, const WallClock& clock, const EffectRegistry& registry,
                         const StopEvent& stop)
    : io_(io), log_(std::move(log)), clock_(clock), registry_(registry), stop_(stop), thread_([this] { _effects_loop(); }) {}

EffectsLoop::~EffectsLoop() { join(); }

void EffectsLoop::_effects_loop() {
  while (!stop_.is_set()) {
    double pause = EFFECTS_PAUSE_SEC;
    try {
      supervise_once();
    } catch (const std::exception& e) {
      log_("Error en effects_loop: " + cut_for_log(e.what()));
      pause = EFFECTS_ERROR_PAUSE_SEC;
    }
    stop_.wait_for(pause);
  }
}

void EffectsLoop::supervise_once() {
  std::vector<std::unique_ptr<Worker>> finished;
  {
    std::lock_guard lock(workers_mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->second->done.load()) {
        finished.push_back(std::move(it->second));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    for (const std::string& url : registry_.devices_with_entries()) {
      if (workers_.count(url) || stop_.is_set()) continue;
      auto worker = std::make_unique<Worker>();
      Worker& w = *worker;
      w.thread = std::thread([this, url, &w] { device_loop(url, w); });
      workers_.emplace(url, std::move(worker));
    }
  }
  for (auto& w : finished) w->thread.join();  // each has left its loop already
}

void EffectsLoop::device_loop(const std::string& device_url, Worker& self) {
  // Each worker draws from its own source: the draws of one device's entries follow each other
  // in the registry's order, as on a single shared source.
  Random rng;
  RepeatFold fold;
  std::optional<devices::DeviceAddress> device;
  while (!stop_.is_set()) {
    double pause = EFFECTS_PAUSE_SEC;
    try {
      SegmentEntries entries = registry_.entries_of(device_url);
      if (entries.empty()) break;
      // Worked out once: the registry's keys are base URLs already.
      if (!device) device = devices::device_address(device_url);
      render_device_pass(io_, log_, *device, entries, clock_.now(), rng, &fold);
    } catch (const std::exception& e) {
      log_("Error en effects_loop: " + cut_for_log(e.what()));
      pause = EFFECTS_ERROR_PAUSE_SEC;
    }
    stop_.wait_for(pause);
  }
  for (auto& line : fold.end_unless([](const std::string&) { return false; })) log_(std::move(line));
  self.done.store(true);
}

void EffectsLoop::join() {
  if (thread_.joinable()) thread_.join();
  std::map<std::string, std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lock(workers_mutex_);
    workers.swap(workers_);
  }
  for (auto& [url, w] : workers)
    if (w->thread.joinable()) w->thread.join();
}

std::size_t EffectsLoop::workers() const {
  std::lock_guard lock(workers_mutex_);
  std::size_t n = 0;
  for (const auto& [url, w] : workers_) n += !w->done.load();
  return n;
}

}  // namespace velarix::effects
