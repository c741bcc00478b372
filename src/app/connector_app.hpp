#pragma once
// The composition root: builds the program's parts, wires them, starts and stops them. The
// parts live in the folders of their subsystems and carry all of the logic; this object only
// holds them, in the order they are built:
//   the settings (read once) -> the stop signal, the UI event queue and the device list ->
//   the device drivers -> the games' arbiter and the two engines -> the effect registry and
//   the effects thread -> the Socket.IO client -> the dispatcher, whose table is the actions
//   the devices, the games and the effects export -> the server link, the device-list refresh
//   and the health ping (again whenever the first run names a server).
// It is destroyed in the reverse order, each part after everything that uses it.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.hpp"
#include "app/ui_events.hpp"
#include "app/ui_view.hpp"
#include "devices/driver_io.hpp"
#include "effects/effect_registry.hpp"
#include "effects/render_loop.hpp"
#include "games/arbiter.hpp"
#include "games/contador_engine.hpp"
#include "games/taptap_engine.hpp"
#include "server/command_dispatch.hpp"
#include "server/device_directory.hpp"
#include "server/device_sync.hpp"
#include "server/link_health.hpp"
#include "server/server_link.hpp"
#include "sio/client.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/stop_event.hpp"

namespace velarix {

inline constexpr const char* SOCKET_TRANSPORTS[] = {"polling"};

// Delays of the UI thread's timers, in milliseconds.
inline constexpr int START_DELAY_MS = 100;
inline constexpr int DRAIN_INTERVAL_MS = 250;

using server::DeviceList;

// The Socket.IO client's options as the connector uses them.
sio::ClientOptions connector_client_options();

// Every time-out and pause of the parts the app builds. The defaults are the connector's; tests
// shorten them to reach a time-out or a retry without waiting for it.
struct ConnectorTimings {
  sio::ClientOptions client = connector_client_options();
  // What the client waits through, when not the app's own clock: a test that sets the app's
  // time by hand may leave the client's pauses and liveness to the system clock.
  const WallClock* client_clock = nullptr;
  server::DeviceSync::Options device_sync;
  server::LinkHealth::Options health;
  server::KeyedExecutor::Limits dispatch;
};

class ConnectorApp final {
 public:
  // `root` runs the timers on the UI thread; `ui` shows what the drain takes from the queue.
  // The settings are read from `settings` ...
  ConnectorApp(UiHost& root, UiView& ui, const SettingsLocation& settings,
               const WallClock& clock = system_clock(), const ConnectorTimings& timings = {});
  // ... or from settings.json in `base_dir`.
  ConnectorApp(UiHost& root, UiView& ui, const std::filesystem::path& base_dir,
               const WallClock& clock = system_clock(), const ConnectorTimings& timings = {})
      : ConnectorApp(root, ui, SettingsLocation::beside(base_dir), clock, timings) {}
  // shutdown, then waits for every thread of its own, however long that takes.
  ~ConnectorApp();
  ConnectorApp(const ConnectorApp&) = delete;
  ConnectorApp& operator=(const ConnectorApp&) = delete;

  // ---- lifecycle, on the UI thread
  void _start();
  // The first run: the server chosen in the setup dialog once `_start` found none. Points the
  // link, the health ping and the device list at it and starts them, as `_start` would have;
  // false (and nothing changed) when the app already has a server, has not yet started, or is
  // stopping.
  bool connect_to(const std::string& url, const Json& instance);
  void _drain_events();
  // Never blocks: sets the stop signal, which every loop waits on, and leaves the server on a
  // thread of its own (the goodbye may take a moment when the server does not answer).
  void stop();
  // Waits up to `timeout_sec` for every worker thread to end; true when all did (and were joined).
  bool join_workers(double timeout_sec);
  // stop, closes the server link for good (an attempt under way included) and waits up to
  // `grace_sec` for the worker threads; true when all ended.
  bool shutdown(double grace_sec);

  // One line for the window and the log, from any thread; never blocks.
  void log(std::string line);

  // ---- the parts, for the process's start and end and for end-to-end tests
  const std::string& server_url() const { return server_url_; }
  const Json& instance_id() const { return instance_id_; }
  EventQueue& events() { return events_; }
  const StopEvent& stop_event() const { return stop_event_; }
  // The current device list: one complete list, replaced as a whole by the refresh.
  DeviceList devices() const { return directory_.list(); }
  const server::DeviceDirectory& directory() const { return directory_; }
  sio::Client& client() { return client_; }
  devices::DriverIo& drivers() { return drivers_; }
  server::CommandDispatcher& dispatcher() { return *dispatcher_; }
  games::ContadorEngine& contador() { return *contador_; }
  games::TaptapEngine& taptap() { return *taptap_; }
  effects::EffectRegistry& active_effects() { return active_effects_; }
  // These three are rebuilt by connect_to.
  server::ServerLink& link() { return *link_; }
  server::DeviceSync& device_sync() { return *device_sync_; }
  server::LinkHealth& health() { return *health_; }

 private:
  // `log` as the sink every part writes its lines to.
  LogSink log_sink();
  // The parts that take the server's URL and the instance id, wired to the client.
  void build_link();
  void start_link();
  // Starts a background thread whose failures are caught, so none ever ends the process.
  void spawn(std::function<void()> body);
  // Runs `fn` on the UI thread later, unless this object is gone by then.
  void ui_later(int ms, void (ConnectorApp::*fn)());

  UiHost& root_;
  UiView& ui_;
  const WallClock& clock_;
  const ConnectorTimings timings_;
  std::string server_url_;
  Json instance_id_ = "";
  StopEvent stop_event_;
  EventQueue events_;
  server::DeviceDirectory directory_;
  devices::DriverIo drivers_;
  games::GameArbiter arbiter_;
  std::unique_ptr<games::ContadorEngine> contador_;
  std::unique_ptr<games::TaptapEngine> taptap_;
  effects::EffectRegistry active_effects_;
  std::unique_ptr<effects::EffectsLoop> effects_loop_;
  sio::Client client_;
  std::unique_ptr<server::CommandDispatcher> dispatcher_;
  std::unique_ptr<server::ServerLink> link_;
  std::unique_ptr<server::DeviceSync> device_sync_;
  std::unique_ptr<server::LinkHealth> health_;

  // How many spawned threads still run their body; each tells as it ends, so a join wakes at
  // once instead of polling.
  struct Running {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
  };
  std::mutex workers_mutex_;
  std::vector<std::thread> workers_;
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
  bool started_ = false;
  std::atomic<bool> stopped_{false};
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velarix
