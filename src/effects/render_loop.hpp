#pragma once
// The effects thread and its workers. Each device with entries gets a worker of its own that,
// pass after pass, reads the device state once, draws every entry of that device from one
// clock reading, sends each Frame by DDP at the segment's first LED, then pauses 50 ms. So a
// device that does not answer holds back only its own entries; the others keep their pace.
// The effects thread itself only starts a worker for each device that gains entries and
// collects the workers of devices that lost them.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "devices/device_io.hpp"
#include "effects/effect_registry.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/log_sink.hpp"
#include "util/repeat_fold.hpp"
#include "util/stop_event.hpp"

namespace velarix::effects {

inline constexpr double EFFECTS_PAUSE_SEC = 0.05;
inline constexpr double EFFECTS_ERROR_PAUSE_SEC = 0.1;

// Draws and sends one Frame for one entry, from its segment as the pass looked it up. A segment
// the device does not have, or an empty one, is skipped without a word; a lookup that failed,
// or any other failure, throws with its reason.
void _render_effect_ddp(devices::DeviceIo& io, const devices::DeviceAddress& device,
                        const devices::SegmentLookup& segment, const EffectEntry& entry, double now, RandomSource& rng);

// The log line of an entry whose Frame failed: "Error renderizando efecto: <reason>".
std::string render_error_line(const std::string& reason);

// One pass over the entries of one device: one read of their segments' bounds, one clock
// reading, one Frame per entry. Each failing entry logs "Error renderizando efecto: <reason>":
// every time without `fold`; with it, folded per segment at the pass's time (a segment that
// draws again, or is gone, ends its fold), so a lasting failure costs a line every few seconds,
// not twenty a second.
void render_device_pass(devices::DeviceIo& io, const LogSink& log, const devices::DeviceAddress& device,
                        const SegmentEntries& entries, double now, RandomSource& rng, RepeatFold* fold = nullptr);

class EffectsLoop {
 public:
  // Starts the effects thread; everything ends once `stop` is set and stop() (or the
  // destructor) has joined the threads.
  EffectsLoop(devices::DeviceIo& io, LogSink log, const WallClock& clock, const EffectRegistry& registry,
              const StopEvent& stop);
  ~EffectsLoop();
  EffectsLoop(const EffectsLoop&) = delete;
  EffectsLoop& operator=(const EffectsLoop&) = delete;

  // Joins the effects thread, then every worker; `stop` must be set first.
  void join();

  // Workers alive now (tests).
  std::size_t workers() const;

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void _effects_loop();
  void device_loop(const std::string& device_url, Worker& self);
  void supervise_once();

  devices::DeviceIo& io_;
  LogSink log_;
  const WallClock& clock_;
  const EffectRegistry& registry_;
  const StopEvent& stop_;
  mutable std::mutex workers_mutex_;
  std::map<std::string, std::unique_ptr<Worker>> workers_;
  std::thread thread_;
};

}  // namespace velarix::effects
