#pragma once
// The effects' render loop. Every device with entries runs its own pass, again and again: it
// reads the device state once, draws every entry of that device from one clock reading, sends
// each Frame by DDP at the segment's first LED, then pauses 50 ms. All devices' passes run on one
// event loop (net/device_loop.hpp): a state read waits on a kept connection with a 3-s
// time-out, so a device that does not answer holds back only its own entries, and a venue of
// hundreds of devices costs the same few threads as one device.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/device_io.hpp"
#include "effects/effect_registry.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/log_sink.hpp"
#include "util/repeat_fold.hpp"
#include "util/stop_event.hpp"

namespace velarix::net {
class EventLoop;
class LoopTimer;
class DatagramBatch;
}  // namespace velarix::net

namespace velarix::effects {

inline constexpr double EFFECTS_PAUSE_SEC = 0.05;
inline constexpr double EFFECTS_ERROR_PAUSE_SEC = 0.1;

// How long a device waits after its pass: `pause`, stretched to the next whole millisecond of
// the monotonic clock (`now_sec`), so that devices whose passes ended close together wake the
// loop once. Never shorter than `pause`, never more than a millisecond longer.
double pause_to_tick(double now_sec, double pause);

// Draws and sends one Frame for one entry, from its segment as the pass looked it up. A segment
// the device does not have, or an empty one, is skipped without a word; a lookup that failed,
// or any other failure, throws with its reason.
void _render_effect_ddp(devices::DeviceIo& io, const devices::DeviceAddress& device,
                        const devices::SegmentLookup& segment, const EffectEntry& entry, double now, RandomSource& rng);

// The log line of an entry whose Frame failed: "Error renderizando efecto: <reason>".
std::string render_error_line(const std::string& reason);

// One pass over the entries of one device through `io`: one read of their segments' bounds,
// one clock reading, one Frame per entry. Each failing entry logs "Error renderizando efecto:
// <reason>": every time without `fold`; with it, folded per segment at the pass's time (a
// segment that draws again, or is gone, ends its fold), so a lasting failure costs a line every
// few seconds, not twenty a second. The render loop makes the same pass on its event loop.
void render_device_pass(devices::DeviceIo& io, const LogSink& log, const devices::DeviceAddress& device,
                        const SegmentEntries& entries, double now, RandomSource& rng, RepeatFold* fold = nullptr);

class EffectsLoop {
 public:
  // Starts the loop; everything ends once `stop` is set and join() (or the destructor) has
  // run. State reads of plain-http devices go over the loop's own kept connections; a device the
  // loop cannot reach that way (https) is read through `io` on a helper thread.
  EffectsLoop(devices::DeviceIo& io, LogSink log, const WallClock& clock, const EffectRegistry& registry,
              const StopEvent& stop);
  ~EffectsLoop();
  EffectsLoop(const EffectsLoop&) = delete;
  EffectsLoop& operator=(const EffectsLoop&) = delete;

  // Ends the loop and its threads; `stop` must be set first.
  void join();

  // Devices rendering now (tests).
  std::size_t workers() const { return lanes_alive_.load(); }

 private:
  struct Lane;
  void supervise();
  void start_pass(Lane& lane);
  void read_done(Lane& lane, std::string_view body, const std::vector<devices::SegmentLookup>* looked_up,
                 const std::string& error);
  void flush();
  void finish_pass(Lane& lane, double pause);
  void end_lane(const std::string& url);
  void blocking_read(Lane& lane);
  void helper_loop();

  devices::DeviceIo& io_;
  LogSink log_;
  const WallClock& clock_;
  const EffectRegistry& registry_;
  const StopEvent& stop_;
  std::atomic<std::size_t> lanes_alive_{0};
  std::atomic<double> last_send_log_{0.0};

  // Touched on the loop's thread only (and by join once the loop has stopped). One random
  // source: the draws of each device's entries follow each other in the registry's order.
  std::unique_ptr<net::EventLoop> loop_;
  std::unique_ptr<net::DatagramBatch> batch_;
  std::map<std::string, std::unique_ptr<Lane>> lanes_;
  // The frames in the batch, by device and entry, and the devices whose pass ends with it.
  std::vector<std::pair<Lane*, std::size_t>> owners_;
  std::vector<Lane*> flushing_, flushed_;
  std::unique_ptr<net::LoopTimer> supervisor_;
  std::uint64_t seen_changes_ = ~std::uint64_t{0};
  Random rng_;

  // Reads through `io` for devices the loop does not read itself, one at a time.
  std::mutex helper_mutex_;
  std::condition_variable helper_cv_;
  std::vector<std::function<void()>> helper_jobs_;
  bool helper_stop_ = false;
  std::thread helper_;
  std::once_flag joined_;
};

}  // namespace velarix::effects
