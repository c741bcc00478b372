#pragma once
// The application in tests: a view that records what it was told, an app over a temporary
// folder driven by hand, and a whole connector running against a server.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/connector_app.hpp"
#include "app/headless_host.hpp"
#include "app/ui_view.hpp"
#include "support/test_support.hpp"
#include "util/clock.hpp"

namespace velarix::test {

class RecordingView final : public UiView {
 public:
  void set_status(bool connected) override;
  void set_quality(const std::string& quality, std::optional<double> rtt_ms) override;
  void set_server_url(const std::string& url) override;
  void add_log(const std::string& msg) override;

  std::vector<std::string> calls() const;  // "status true", "quality buena 12", "url x", "log x"
  std::vector<std::string> logs() const;
  bool has_log(const std::string& text) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> logs_;
};

// A ConnectorApp over a temporary folder. Without settings it contacts no server; its
// timers never run unless a test runs `host`, so tests drive single passes by hand.
struct AppHarness {
  explicit AppHarness(const WallClock& clock = system_clock(), const std::string& settings_json = "",
                      const ConnectorTimings& timings = {});
  TempDir dir;
  HeadlessHost host;
  RecordingView view;
  std::unique_ptr<ConnectorApp> app;
  // The log lines posted since the last call.
  std::vector<std::string> take_logs();
};

// Moves `clock` on in steps of `step` seconds, each followed by a few real milliseconds for the
// threads it woke (an attempt, a request, a reply), until `done()`; false if it is not done
// once the clock has moved `most` seconds and a real moment more has passed. Keep `most` below
// the waits that must not run out on the way (a namespace time-out, a session's liveness).
bool advance_until(ManualClock& clock, const std::function<bool()>& done, double most, double step = 0.2);

// A whole connector pointed at a server, its UI loop running on a thread of its own, as the
// benchmarks measure it. Ends its loop and stops the app when it goes.
struct RunningConnector {
  explicit RunningConnector(const std::string& server_url) {
    dir.write("settings.json", R"({"serverUrl":")" + server_url + R"(","instanceId":"bench","devices":[]})");
    app = std::make_unique<ConnectorApp>(host, view, dir.path());
    ui = std::thread([this] { host.run_for(3600); });
  }
  ~RunningConnector() {
    host.post([this] { host.quit(); });
    ui.join();
    app->stop();
  }
  RunningConnector(const RunningConnector&) = delete;
  RunningConnector& operator=(const RunningConnector&) = delete;

  TempDir dir;
  HeadlessHost host;
  RecordingView view;
  std::unique_ptr<ConnectorApp> app;
  std::thread ui;
};

}  // namespace velarix::test
