#include "util/path_text.hpp"
#include "app/process_control.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <utility>

#include "app/headless_host.hpp"

namespace velarix {

namespace {

std::chrono::steady_clock::time_point deadline_after(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

SettingsLock lock_settings(const std::filesystem::path& settings_file) {
  // Without a settings file, or a config.json to become one, a copy has no server and no
  // devices: nothing it could do twice. Not locking then also keeps a copy started by root
  // without --settings from leaving a lock file beside /usr/bin/velarix-connector.
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(settings_file, ec) && !fs::exists(settings_file.parent_path() / CONFIG_FILE, ec)) return {};
  return os::lock_settings(settings_file);
}

bool claim_settings(SettingsLock& lock, const std::filesystem::path& file, ConnectorApp& app) {
  if (lock.state() == SettingsLock::State::held) return true;
  lock = lock_settings(file);
  if (!lock.line().empty()) app.log(lock.line());
  return lock.state() == SettingsLock::State::held || lock.state() == SettingsLock::State::unchecked;
}

std::string no_server_hint(const SettingsLocation& settings) {
  std::string command = "velarix-connector ";
  if (settings.named) command += "--settings " + path_text(settings.file) + " ";
  return "Sin servidor: escriba serverUrl en " + path_text(settings.file) + " (formato en " +
         settings_format_page(get_base_dir()) + ") o ejecute " +
         command + "--init URL_DEL_SERVIDOR [--instance ID]";
}

void log_start_notes(ConnectorApp& app, const char* reason, const Launch& launch) {
  if (reason) app.log(reason);
  for (const auto& note : launch.notes) app.log(note);
}

SignalWatcher::SignalWatcher(UiHost& host, std::function<void()> close, ConsoleView& console)
    : watcher_(SIGNAL_DEADLINE_SEC, [&host, close = std::move(close)] { host.post(close); },
               [&console](bool second_request) {
                 if (!second_request) console.add_log(CLOSE_BUSY_LINE);
                 console.flush(0.02);
                 std::_Exit(0);
               }) {}

void begin_close(ConnectorApp& app) { app.stop(); }

void finish(ConnectorApp& app, ConsoleView& console) {
  auto deadline = deadline_after(CLOSE_GRACE_SEC);
  // The goodbye may wait on a server that holds the request, and joining the link may wait on a
  // handler stuck where no stop signal reaches it (a slow name look-up): both happen on this
  // thread, which the process does not wait for past the deadline. `app` outlives it, as the
  // process ends without unwinding.
  auto ended = std::make_shared<std::promise<bool>>();
  std::future<bool> all_ended = ended->get_future();
  std::thread closer([&app, ended] {
    bool clean = false;
    try {
      clean = app.shutdown(CLOSE_GRACE_SEC);
    } catch (...) {
    }
    ended->set_value(clean);
  });
  bool clean = all_ended.wait_until(deadline) == std::future_status::ready && all_ended.get();
  // The drain is over: what the last moments logged (the link going down) goes out here.
  while (auto event = app.events().get_nowait())
    if (event->kind == "log") console.add_log(event->text);
  if (!clean) console.add_log(CLOSE_BUSY_LINE);
  console.flush(LOG_FLUSH_SEC);
  std::_Exit(0);
}

void run_headless(const char* reason, const Launch& launch, ConsoleView& console) {
  console.set_show_rows(true);
  HeadlessHost host;
  // Watching from before the settings are read: a read that hangs still ends on a signal, by
  // the watcher's deadline. The close itself runs on this thread, once the app exists.
  ConnectorApp* running = nullptr;
  SignalWatcher watcher(host, [&] {
    if (running) begin_close(*running);
    host.quit();
  }, console);
  ConnectorApp app(host, console, launch.settings);
  running = &app;
  log_start_notes(app, reason, launch);
  // Right after the app's own "Config sin serverUrl": the host runs equal times in order.
  if (app.server_url().empty()) host.call_later(START_DELAY_MS, [&app, hint = no_server_hint(launch.settings)] { app.log(hint); });
  host.run();
  finish(app, console);
}

}  // namespace velarix
