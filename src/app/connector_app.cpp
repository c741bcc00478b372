#include "util/path_text.hpp"
#include "app/connector_app.hpp"

#include <algorithm>
#include <chrono>

#include "app/settings.hpp"
#include "devices/device_actions.hpp"
#include "effects/effect_commands.hpp"
#include "games/game_actions.hpp"
#include "util/json_rules.hpp"
#include "util/log_text.hpp"

namespace velarix {

sio::ClientOptions connector_client_options() {
  sio::ClientOptions options;
  options.reconnection = true;
  options.reconnection_attempts = 0;
  options.reconnection_delay = 1.0;
  options.transports.assign(std::begin(SOCKET_TRANSPORTS), std::end(SOCKET_TRANSPORTS));
  return options;
}

ConnectorApp::ConnectorApp(UiHost& root, UiView& ui, const SettingsLocation& settings_at, const WallClock& clock,
                           const ConnectorTimings& timings)
    : root_(root),
      ui_(ui),
      clock_(clock),
      timings_(timings),
      drivers_(log_sink(), clock, &stop_event_),
      client_(timings_.client, timings_.client_clock ? *timings_.client_clock : clock_) {
  // The window already shows its initial texts: the caller built it before us.
  LoadedConfig loaded = load_config(settings_at);
  std::vector<std::string> problems = std::move(loaded.problems);
  Settings settings = read_settings(loaded.cfg, path_text(settings_at.file), problems);
  server_url_ = settings.server_url;
  instance_id_ = settings.instance_id;
  directory_.set(std::move(settings.devices));
  for (auto& line : problems) log(std::move(line));

  ui_.set_server_url(server_url_);

  LogSink to_log = log_sink();
  games::EngineDeps engine_deps{drivers_, arbiter_,
                                [this](const Json& device_id) { return directory_.resolve_url(device_id); }, to_log,
                                clock_};
  contador_ = std::make_unique<games::ContadorEngine>(engine_deps);
  taptap_ = std::make_unique<games::TaptapEngine>(engine_deps);
  effects_loop_ = std::make_unique<effects::EffectsLoop>(drivers_, to_log, clock_, active_effects_, stop_event_);

  // Compared by exact name; adding an action is one entry in its subsystem's list.
  CommandActions table = devices::device_actions(drivers_, to_log, clock_);
  for (auto& action : games::game_actions(*contador_, *taptap_)) table.push_back(std::move(action));
  for (auto& action : effects::effect_actions({drivers_, arbiter_, to_log, clock_}, active_effects_))
    table.push_back(std::move(action));
  dispatcher_ = std::make_unique<server::CommandDispatcher>(
      directory_, std::move(table),
      [this](const std::string& event, const Json& payload) { client_.emit(event, payload); }, to_log, clock_,
      timings_.dispatch);

  build_link();

  ui_later(START_DELAY_MS, &ConnectorApp::_start);
  ui_later(DRAIN_INTERVAL_MS, &ConnectorApp::_drain_events);
}

void ConnectorApp::log(std::string line) { events_.put(UiEvent::log(one_line(line))); }

LogSink ConnectorApp::log_sink() {
  return [this](std::string line) { log(std::move(line)); };
}

void ConnectorApp::build_link() {
  LogSink to_log = log_sink();
  device_sync_ = std::make_unique<server::DeviceSync>(
      directory_, server_url_, to_log,
      [this] {
        if (client_.connected()) link_->register_connector();
      },
      stop_event_, timings_.device_sync, clock_);
  health_ = std::make_unique<server::LinkHealth>(
      server_url_,
      [this](const server::HealthReport& r) { events_.put(UiEvent::quality_event(r.quality, r.rtt_ms, r.ok)); },
      stop_event_, timings_.health, clock_);
  link_ = std::make_unique<server::ServerLink>(
      client_, server_url_, instance_id_, directory_, clock_,
      server::ServerLink::Hooks{to_log, [this](bool connected) { events_.put(UiEvent::status(connected)); },
                                [this](const Json& payload) { dispatcher_->submit(payload); }});
  link_->wire();
}

void ConnectorApp::start_link() {
  spawn([this] { health_->run(); });
  spawn([this] { link_->run(stop_event_); });
  spawn([this] { device_sync_->run(); });
}

bool ConnectorApp::connect_to(const std::string& url, const Json& instance) {
  std::string normalized = normalize_url(url);
  if (!started_ || !server_url_.empty() || normalized.empty() || stop_event_.is_set()) return false;
  // No thread uses the link's parts yet (none was started without a server), and the client
  // never connected, so none of its handlers can be running while they are replaced.
  server_url_ = std::move(normalized);
  instance_id_ = instance;
  build_link();
  ui_.set_server_url(server_url_);
  start_link();
  return true;
}

ConnectorApp::~ConnectorApp() {
  shutdown(0.0);
  // Every loop waits on the stop signal and every call towards the network is cancelled by
  // it, so this returns promptly; the process itself never waits here (it ends with _Exit).
  join_workers(1e9);
  dispatcher_->shutdown();
  effects_loop_->join();
}

bool ConnectorApp::shutdown(double grace_sec) {
  stop();
  // stop() leaves the server on a thread of its own; an attempt or a reconnection may be under
  // way as well: close the client for good, so the socket loop is not held in connect().
  client_.close();
  return join_workers(grace_sec);
}

void ConnectorApp::ui_later(int ms, void (ConnectorApp::*fn)()) {
  std::weak_ptr<int> alive = alive_;
  root_.call_later(ms, [this, alive, fn] {
    if (alive.lock()) (this->*fn)();
  });
}

void ConnectorApp::spawn(std::function<void()> body) {
  std::lock_guard lock(workers_mutex_);
  auto running = running_;
  {
    std::lock_guard count_lock(running->mutex);
    ++running->count;
  }
  workers_.emplace_back([body = std::move(body), running] {
    try {
      body();
    } catch (...) {
      // A loop catches its own failures per pass; this only guards against one escaping.
    }
    {
      std::lock_guard count_lock(running->mutex);
      --running->count;
    }
    running->ended.notify_all();
  });
}

bool ConnectorApp::join_workers(double timeout_sec) {
  auto bound = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::clamp(timeout_sec, 0.0, 1e6)));
  {
    std::unique_lock count_lock(running_->mutex);
    if (!running_->ended.wait_for(count_lock, bound, [&] { return running_->count == 0; })) return false;
  }
  std::lock_guard lock(workers_mutex_);
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  return true;
}

void ConnectorApp::_start() {
  if (started_ || stop_event_.is_set()) return;
  started_ = true;
  if (server_url_.empty()) {
    log("Config sin serverUrl");
    return;
  }
  start_link();
}

void ConnectorApp::_drain_events() {
  while (auto event = events_.get_nowait()) {
    const UiEvent& e = *event;
    if (e.kind.empty()) continue;
    if (e.kind == "status") {
      ui_.set_status(e.connected);
    } else if (e.kind == "quality") {
      // A successful health ping means the server is reachable, whatever the socket says.
      if (e.ok) ui_.set_status(true);
      ui_.set_quality(e.quality, e.rtt_ms);
    } else if (e.kind == "log") {
      ui_.add_log(e.text);
    }
  }
  if (std::size_t dropped = events_.take_dropped())
    ui_.add_log("Registro: " + std::to_string(dropped) + " líneas descartadas (cola llena)");
  if (!stopped_) ui_later(DRAIN_INTERVAL_MS, &ConnectorApp::_drain_events);
}

void ConnectorApp::stop() {
  if (stopped_.exchange(true)) return;
  stop_event_.set();
  // Joining the engines and the goodbye to the server wait on other threads and on the network,
  // so they happen off the caller's (the UI) thread. Every call an engine makes towards a device
  // is cancelled by stop_event, so their joins are short.
  spawn([this] {
    contador_->stop();
    taptap_->stop();
    if (client_.connected()) client_.disconnect();
  });
}

}  // namespace velarix
