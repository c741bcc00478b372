/*
 * Records what the application tells its view and drives the app by hand in tests. Each view call
 * becomes a line of text under one mutex, so tests can read copies while other threads still
 * write. The harness builds the app over its own folder, and the clock helper alternates real
 * waiting with manual steps.
 */
#include "support/app.hpp"

#include <chrono>
#include <thread>

#include "util/json_rules.hpp"

namespace velarix::test {

void RecordingView::set_status(bool connected) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::string("status ") + (connected ? "true" : "false"));
}

void RecordingView::set_quality(const std::string& quality, std::optional<double> rtt_ms) {
  std::lock_guard lock(mutex_);
  calls_.push_back("quality " + quality + " " + (rtt_ms ? real_text(*rtt_ms) : std::string("None")));
}

void RecordingView::set_server_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  calls_.push_back("url " + url);
}

void RecordingView::add_log(const std::string& msg) {
  std::lock_guard lock(mutex_);
  calls_.push_back("log " + msg);
  logs_.push_back(msg);
}

std::vector<std::string> RecordingView::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> RecordingView::logs() const {
  std::lock_guard lock(mutex_);
  return logs_;
}

bool RecordingView::has_log(const std::string& text) const {
  std::lock_guard lock(mutex_);
  for (const auto& l : logs_)
    if (l == text) return true;
  return false;
}

AppHarness::AppHarness(const WallClock& clock, const std::string& settings_json, const ConnectorTimings& timings) {
  // Must come before the app is constructed, so that the file is already in the folder the app
  // receives.
  if (!settings_json.empty()) dir.write("settings.json", settings_json);
  app = std::make_unique<ConnectorApp>(host, view, dir.path(), clock, timings);
}

std::vector<std::string> AppHarness::take_logs() {
  std::vector<std::string> out;
  // Drains the whole queue: events of other kinds are removed too and dropped.
  while (auto e = app->events().get_nowait())
    if (e->kind == "log") out.push_back(e->text);
  return out;
}

bool advance_until(ManualClock& clock, const std::function<bool()>& done, double most, double step) {
  // The 1e-9 absorbs rounding: with step 0.2 and most 0.6, 0.4 + 0.2 comes out slightly above 0.6,
  // yet the third step still runs.
  for (double moved = 0; moved + step <= most + 1e-9; moved += step) {
    // Watched closely: a test may take many steps, and most end within a millisecond or two.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
    do {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < until);
    clock.advance(step);
  }
  // What the last steps started (a connection, a request) takes real time to finish.
  return wait_until(done, 5.0);
}

}  // namespace velarix::test
