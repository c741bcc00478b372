#pragma once
// A whole connector pointed at a server, its UI loop running on a thread of its own, as the
// benchmarks measure it. Ends its loop and stops the app when it goes.
#include <memory>
#include <string>
#include <thread>

#include "app/connector_app.hpp"
#include "app/headless_host.hpp"
#include "support/test_support.hpp"

namespace velarix::test {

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
