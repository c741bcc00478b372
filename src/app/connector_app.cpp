#include "app/connector_app.hpp"

#include <chrono>

#include "app/settings.hpp"
#include "server/server_link.hpp"
#include "sio/client.hpp"
#include "util/json_rules.hpp"
#include "util/log_text.hpp"

namespace velarix {

namespace {
using Target = server::CommandDispatcher::Target;
}

ConnectorApp::ConnectorApp(UiHost& root_, UiView& ui_, const SettingsLocation& settings_at, const WallClock& clock_)
    : DriverPort([this](std::string line) { event_queue.put(UiEvent::log(one_line(line))); }, clock_, &stop_event),
      root(root_),
      ui(ui_) {
  // The window already shows its initial texts: the caller built it before us.
  LoadedConfig loaded = load_config(settings_at);
  cfg = std::move(loaded.cfg);
  std::vector<std::string> problems = std::move(loaded.problems);
  Settings settings = read_settings(cfg, settings_at.file.string(), problems);
  server_url = settings.server_url;
  instance_id = settings.instance_id;
  set_devices(std::move(settings.devices));
  for (auto& line : problems) log(std::move(line));

  ui.set_server_url(server_url);

  sio::ClientOptions options;
  options.reconnection = true;
  options.reconnection_attempts = 0;
  options.reconnection_delay = 1.0;
  options.transports.assign(std::begin(SOCKET_TRANSPORTS), std::end(SOCKET_TRANSPORTS));
  sio = std::make_unique<sio::Client>(options);

  LogSink to_log = [this](std::string line) { log(std::move(line)); };
  dispatcher = std::make_unique<server::CommandDispatcher>(
      directory, actions(), [this](const std::string& event, const Json& payload) { sio->emit(event, payload); }, to_log,
      clock());

  contador = std::make_unique<games::ContadorEngine>(*this);
  taptap = std::make_unique<games::TaptapEngine>(*this);
  effects_loop = std::make_unique<effects::EffectsLoop>(*this, active_effects, stop_event);

  build_link();

  ui_later(START_DELAY_MS, &ConnectorApp::_start);
  ui_later(DRAIN_INTERVAL_MS, &ConnectorApp::_drain_events);
}

void ConnectorApp::build_link() {
  LogSink to_log = [this](std::string line) { log(std::move(line)); };
  device_sync = std::make_unique<server::DeviceSync>(
      directory, server_url, to_log,
      [this] {
        if (sio && sio->connected()) _register();
      },
      stop_event);
  health = std::make_unique<server::LinkHealth>(
      server_url, [this](const server::HealthReport& r) { event_queue.put(UiEvent::quality_event(r.quality, r.rtt_ms, r.ok)); },
      stop_event);
  link = std::make_unique<server::ServerLink>(
      *sio, server_url, instance_id, directory, clock(),
      server::ServerLink::Hooks{to_log, [this](bool connected) { event_queue.put(UiEvent::status(connected)); },
                                [this](const Json& payload) { dispatcher->submit(payload); }});
  _wire_socket();
}

void ConnectorApp::start_link() {
  spawn([this] { _ping_loop(); });
  spawn([this] { _socket_loop(); });
  spawn([this] { _devices_loop(); });
}

bool ConnectorApp::connect_to(const std::string& url, const Json& instance) {
  std::string normalized = normalize_url(url);
  if (!started_ || !server_url.empty() || normalized.empty() || stop_event.is_set()) return false;
  // No thread uses the link's parts yet (none was started without a server), and the client
  // never connected, so none of its handlers can be running while they are replaced.
  server_url = std::move(normalized);
  instance_id = instance;
  build_link();
  ui.set_server_url(server_url);
  start_link();
  return true;
}

std::vector<server::CommandDispatcher::Action> ConnectorApp::actions() {
  // Compared in this order, by exact name. Adding an action is one entry here.
  return {
      {"wled_state", Target::device,
       [this](const Json* device, const Json& command) {
         _send_wled(device, command, value_or(command, "state", Json::object()));
         return Json();
       }},
      {"wled_get_info", Target::device, [this](const Json* d, const Json& c) { return _wled_get_info(d, c); }},
      {"wled_get_state", Target::device, [this](const Json* d, const Json& c) { return _wled_get_state(d, c); }},
      {"wled_segments", Target::device, [this](const Json* d, const Json& c) { return _wled_segments(d, c); }},
      {"tasmota_cmnd", Target::device,
       [this](const Json* device, const Json& command) {
         long status = _send_tasmota(device, command, value_or(command, "cmnd", ""), value_or(command, "auth", nullptr));
         return Json{{"status", status}};
       }},
      {"ddp_send", Target::device, [this](const Json* d, const Json& c) { return _ddp_send(d, c); }},
      {"http", Target::http, [this](const Json*, const Json& c) { return _send_http(c); }},
      {"contador_update", Target::game,
       [this](const Json*, const Json& c) {
         contador->update(c);
         return Json();
       }},
      {"taptap_update", Target::game,
       [this](const Json*, const Json& c) {
         taptap->update(c);
         return Json();
       }},
      {"wled_apply_effect", Target::device,
       [this](const Json* d, const Json& c) {
         _wled_apply_effect(d, c);
         return Json();
       }},
      {"wled_restore_segment", Target::device,
       [this](const Json* d, const Json& c) {
         _wled_restore_segment(d, c, value_or(c, "segment", nullptr));
         return Json();
       }},
  };
}

ConnectorApp::~ConnectorApp() {
  shutdown(0.0);
  // Every loop waits on the stop signal and every call towards the network is cancelled by
  // it, so this returns promptly; the process itself never waits here (it ends with _Exit).
  join_workers(1e9);
  dispatcher->shutdown();
  effects_loop->join();
  // Both engines use this object as their device interface: they go before any of its parts.
  contador.reset();
  taptap.reset();
}

void ConnectorApp::_wire_socket() { link->wire(); }
void ConnectorApp::_register() { link->register_connector(); }
void ConnectorApp::_socket_loop() { link->run(stop_event); }

UiEvent ConnectorApp::_ping_once(const std::string& status_url) {
  server::HealthReport r = health->ping_once(status_url);
  return UiEvent::quality_event(r.quality, r.rtt_ms, r.ok);
}

bool ConnectorApp::shutdown(double grace_sec) {
  stop();
  // stop() leaves the server on a thread of its own; an attempt or a reconnection may be under
  // way as well: close the client for good, so the socket loop is not held in connect().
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
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::min(timeout_sec, 1e6));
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
  start_link();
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
  if (std::size_t dropped = event_queue.take_dropped())
    ui.add_log("Registro: " + std::to_string(dropped) + " lineas descartadas (cola llena)");
  if (!stopped_) ui_later(DRAIN_INTERVAL_MS, &ConnectorApp::_drain_events);
}

void ConnectorApp::stop() {
  if (stopped_.exchange(true)) return;
  stop_event.set();
  // Joining the engines and the goodbye to the server wait on other threads and on the network,
  // so they happen off the caller's (the UI) thread. Every call an engine makes towards a device
  // is cancelled by stop_event, so their joins are short.
  spawn([this] {
    contador->stop();
    taptap->stop();
    if (sio && sio->connected()) sio->disconnect();
  });
}

}  // namespace velarix
