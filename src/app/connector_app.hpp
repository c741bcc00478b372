#pragma once
// The application object: owns the program's parts and wires them together.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/settings.hpp"
#include "app/ui_events.hpp"
#include "app/ui_view.hpp"
#include "devices/ddp.hpp"
#include "devices/driver_port.hpp"
#include "effects/effect_registry.hpp"
#include "games/contador_engine.hpp"
#include "games/taptap_engine.hpp"
#include "effects/render_loop.hpp"
#include "server/command_dispatch.hpp"
#include "server/device_directory.hpp"
#include "server/device_sync.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/stop_event.hpp"

namespace velarix {

// The Socket.IO headers stay out of this one: Qt, which includes it, defines "emit" as a macro.
namespace sio {
class Client;
}
namespace server {
class ServerLink;
}

inline constexpr const char* SOCKET_TRANSPORTS[] = {"polling"};

// Delays of the UI thread's timers, in milliseconds.
inline constexpr int START_DELAY_MS = 100;
inline constexpr int DRAIN_INTERVAL_MS = 250;

using server::DeviceList;

// The application object. It owns every part of the program and wires them together; the
// parts themselves live in the folders of their subsystems (server/, devices/, ...), and the
// methods here keep the names the rest of the program and the tests know them by.
class ConnectorApp final : public devices::DriverPort {
 public:
  // `root` runs the timers on the UI thread; `ui` shows what the drain takes from the queue.
  // The settings are read from `settings` ...
  ConnectorApp(UiHost& root, UiView& ui, const SettingsLocation& settings,
               const WallClock& clock = system_clock());
  // ... or from settings.json in `base_dir`.
  ConnectorApp(UiHost& root, UiView& ui, const std::filesystem::path& base_dir,
               const WallClock& clock = system_clock())
      : ConnectorApp(root, ui, SettingsLocation::beside(base_dir), clock) {}
  // shutdown, then waits for every thread of its own, however long that takes.
  ~ConnectorApp() override;
  ConnectorApp(const ConnectorApp&) = delete;
  ConnectorApp& operator=(const ConnectorApp&) = delete;

  // ---- lifecycle
  void _start();
  // The first run: the server chosen in the setup dialog once `_start` found none. Points the
  // link, the health ping and the device list at it and starts them, as `_start` would have;
  // false (and nothing changed) when the app already has a server, has not yet started, or is
  // stopping. On the UI thread.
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

  // Posting to the window from any thread (DriverPort::log); never blocks. The text becomes one
  // line.
  using DriverPort::log;

  // The current device list: one complete list, replaced as a whole by the refresh.
  DeviceList devices() const { return directory.list(); }
  void set_devices(Json list) { directory.set(std::move(list)); }

  // ---- server link
  void _wire_socket();
  void _register();
  void _socket_loop();

  // ---- command dispatch
  void _handle_command(const Json& payload) { dispatcher->handle(payload); }
  std::optional<Json> _find_device(const Json& device_id) const { return directory.find(device_id); }
  void _send_result(const Json& command, bool ok, const std::optional<std::string>& error, const Json& data) {
    dispatcher->send_result(command, ok, error, data);
  }

  // ---- device list refresh and health
  void _devices_loop() { device_sync->run(); }
  void _ping_loop() { health->run(); }
  // One pass of each loop, so tests can drive them without waiting for the pauses.
  void _refresh_devices_once() { device_sync->refresh_once(); }
  UiEvent _ping_once(const std::string& status_url);
  std::string resolve_device_url(const Json& device_id) const override { return directory.resolve_url(device_id); }

  // ---- device drivers (app/device_actions.cpp, delegating to devices/)
  void _ddp_send_udp(const std::string& host, std::int64_t port, double offset, std::span<const std::uint8_t> data);
  Json _ddp_send(const Json* device, const Json& command);
  void _send_wled(const Json* device, const Json& command, const Json& state);
  Json _wled_get_info(const Json* device, const Json& command);
  Json _wled_get_state(const Json* device, const Json& command);
  Json _wled_segments(const Json* device, const Json& command);
  long _send_tasmota(const Json* device, const Json& command, const Json& cmnd, const Json& auth);
  Json _send_http(const Json& command);

  // ---- local effects (app/device_actions.cpp, delegating to effects/)
  void _wled_apply_effect(const Json* device, const Json& data);
  void _wled_restore_segment(const Json* device, const Json& data, const Json& segment);

  // ---- the device interface of the engines and the render loop: the drivers of DriverPort,
  // with the application's device list and games (app/device_actions.cpp)
  bool is_device_in_use_by_other(const std::string& device_url, std::string_view exclude_game) override;
  bool is_device_in_use(const std::string& device_url) { return is_device_in_use_by_other(device_url, ""); }

  // ---- state
  UiHost& root;
  UiView& ui;
  Json cfg = Json::object();
  std::string server_url;
  Json instance_id = "";
  StopEvent stop_event;
  EventQueue event_queue;
  server::DeviceDirectory directory;
  std::unique_ptr<sio::Client> sio;
  std::unique_ptr<games::ContadorEngine> contador;
  std::unique_ptr<games::TaptapEngine> taptap;
  effects::EffectRegistry active_effects;

 private:
  std::vector<server::CommandDispatcher::Action> actions();
  // The parts that take the server's URL and the instance id, wired to the client.
  void build_link();
  void start_link();
  // Starts a background thread whose failures are caught, so none ever ends the process.
  void spawn(std::function<void()> body);
  // Runs `fn` on the UI thread later, unless this object is gone by then.
  void ui_later(int ms, void (ConnectorApp::*fn)());

  std::unique_ptr<server::ServerLink> link;
  std::unique_ptr<server::DeviceSync> device_sync;
  std::unique_ptr<server::LinkHealth> health;
  std::unique_ptr<server::CommandDispatcher> dispatcher;
  std::unique_ptr<effects::EffectsLoop> effects_loop;

  std::mutex workers_mutex_;
  std::vector<std::thread> workers_;
  std::shared_ptr<std::atomic<int>> running_workers_ = std::make_shared<std::atomic<int>>(0);
  bool started_ = false;
  std::atomic<bool> stopped_{false};
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velarix
