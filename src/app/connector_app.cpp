#include "app/connector_app.hpp"

#include <chrono>
#include <condition_variable>

#include "app/settings.hpp"
#include "server/socketio_client.hpp"

namespace velarix {

ConnectorApp::ConnectorApp(UiHost& root_, UiView& ui_, std::filesystem::path base_dir_, const WallClock& clock_)
    : root(root_),
      ui(ui_),
      wall_clock(clock_),
      base_dir(std::move(base_dir_)),
      ddp([this](std::string line) { log(std::move(line)); }, clock_) {
  // The window already shows its initial texts: the caller built it before us.
  LoadedConfig loaded = load_config(base_dir);
  cfg = std::move(loaded.cfg);
  std::vector<std::string> problems = std::move(loaded.problems);
  Settings settings = read_settings(cfg, (base_dir / SETTINGS_FILE).string(), problems);
  server_url = settings.server_url;
  instance_id = settings.instance_id;
  set_devices(std::move(settings.devices));
  devices_hash.clear();
  for (auto& line : problems) log(std::move(line));

  ui.set_server_url(server_url);

  sio::ClientOptions options;
  options.reconnection = true;
  options.reconnection_attempts = 0;
  options.reconnection_delay = 1.0;
  options.transports.assign(std::begin(SOCKET_TRANSPORTS), std::end(SOCKET_TRANSPORTS));
  sio = std::make_unique<sio::Client>(options);

  // The game engines and the effect render loop start their threads here, once they exist.

  _wire_socket();

  ui_later(START_DELAY_MS, &ConnectorApp::_start);
  ui_later(DRAIN_INTERVAL_MS, &ConnectorApp::_drain_events);
}

ConnectorApp::~ConnectorApp() { shutdown(30.0); }

bool ConnectorApp::shutdown(double grace_sec) {
  stop();
  // stop() leaves a client that is not connected alone, but an attempt or a reconnection may
  // be under way: close it for good, so the socket loop is not held in connect(), and while
  // `sio` still points at it, because its last handlers may use it.
  if (sio) sio->close();
  return join_workers(grace_sec);
}

void ConnectorApp::ui_later(int ms, void (ConnectorApp::*fn)()) {
  std::weak_ptr<int> alive = alive_;
  root.call_later(ms, [this, alive, fn] {
    if (alive.lock()) (this->*fn)();
  });
}

void ConnectorApp::spawn(std::function<void()> body) {
  std::lock_guard lock(workers_mutex_);
  auto running = running_workers_;
  running->fetch_add(1);
  workers_.emplace_back([body = std::move(body), running] {
    try {
      body();
    } catch (...) {
      // A loop catches its own failures per pass; this only guards against one escaping.
    }
    running->fetch_sub(1);
  });
}

bool ConnectorApp::join_workers(double timeout_sec) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
  while (running_workers_->load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (running_workers_->load() > 0) return false;
  std::lock_guard lock(workers_mutex_);
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  return true;
}

void ConnectorApp::_start() {
  if (started_ || stop_event.is_set()) return;
  started_ = true;
  if (server_url.empty()) {
    log("Config sin serverUrl");
    return;
  }
  spawn([this] { _ping_loop(); });
  spawn([this] { _socket_loop(); });
  spawn([this] { _devices_loop(); });
}

void ConnectorApp::_drain_events() {
  while (auto event = event_queue.get_nowait()) {
    const UiEvent& e = *event;
    if (e.kind.empty()) continue;
    if (e.kind == "status") {
      ui.set_status(e.connected);
    } else if (e.kind == "quality") {
      // A successful health ping means the server is reachable, whatever the socket says.
      if (e.ok) ui.set_status(true);
      ui.set_quality(e.quality, e.rtt_ms);
    } else if (e.kind == "log") {
      ui.add_log(e.text);
    }
  }
  if (!stopped_) ui_later(DRAIN_INTERVAL_MS, &ConnectorApp::_drain_events);
}

void ConnectorApp::stop() {
  if (stopped_) return;
  stopped_ = true;
  stop_event.set();
  try {
    if (sio && sio->connected()) sio->disconnect();
  } catch (...) {
    // Closing goes on whatever the server link does.
  }
  // The game engines are stopped here, each on its own.
}

}  // namespace velarix
