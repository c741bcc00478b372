/*
 * Runs the connector on a headless host with a view that records its calls as strings, and
 * compares those strings. Where a test needs settings, it writes settings.json before constructing
 * the app; run_for then lets the loops work and posted events reach the view. Host and view are
 * declared before the app, so they outlive it.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/connector_app.hpp"
#include "app/headless_host.hpp"
#include "support/test_support.hpp"
#include "support/app.hpp"

using namespace velarix;
using velarix::test::RecordingView;
using velarix::test::TempDir;

TEST(App, ShowsServerUrlWithoutTrailingSlashes) {
  TempDir dir;
  dir.write("settings.json", R"({"serverUrl":"http://127.0.0.1:9///","instanceId":"A"})");
  HeadlessHost host;
  RecordingView view;
  ConnectorApp app(host, view, dir.path());
  EXPECT_EQ(app.server_url(), "http://127.0.0.1:9");
  EXPECT_EQ(app.instance_id(), "A");
  // Nothing has run the host yet, so the url has to reach the view during construction.
  ASSERT_FALSE(view.calls().empty());
  EXPECT_EQ(view.calls()[0], "url http://127.0.0.1:9");
}

TEST(App, WithoutServerUrlLogsOnceAndStaysIdle) {
  TempDir dir;
  HeadlessHost host;
  RecordingView view;
  ConnectorApp app(host, view, dir.path());
  host.run_for(0.6);
  // Comparing the whole list also shows that the message is not repeated within 0.6 s.
  EXPECT_EQ(view.calls(), (std::vector<std::string>{"url ", "log Config sin serverUrl"}));
}

TEST(App, BadSettingsAreLoggedAndTheAppStillStarts) {
  TempDir dir;
  dir.write("settings.json", R"({"serverUrl": 5, "devices": "x"})");
  HeadlessHost host;
  RecordingView view;
  ConnectorApp app(host, view, dir.path());
  host.run_for(0.4);
  auto logs = view.logs();
  // One line for each bad field, and a third because a serverUrl that is not text counts as none.
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_NE(logs[0].find("serverUrl no es texto"), std::string::npos);
  EXPECT_NE(logs[1].find("devices no es una lista de objetos"), std::string::npos);
  EXPECT_EQ(logs[2], "Config sin serverUrl");
  // The file on disk stays as the user wrote it, mistakes included.
  EXPECT_EQ(dir.read("settings.json"), R"({"serverUrl": 5, "devices": "x"})");
}

TEST(App, DrainShowsEveryEventInPostingOrder) {
  TempDir dir;
  dir.write("settings.json", R"({"serverUrl":""})");
  HeadlessHost host;
  RecordingView view;
  ConnectorApp app(host, view, dir.path());
  host.run_for(0.3);  // first drain done
  // Calls made at start-up are left out of the comparison by their count.
  auto before = view.calls().size();

  std::vector<std::string> want;
  for (int i = 0; i < 30; ++i) {
    app.log("linea " + std::to_string(i));
    want.push_back("log linea " + std::to_string(i));
  }
  app.events().put(UiEvent{});                                          // empty record: skipped
  app.events().put(UiEvent::quality_event("buena", 123.9, true));       // ok: status first
  app.events().put(UiEvent::quality_event("perdida", 20.0, false));     // not ok: status untouched
  app.events().put(UiEvent::status(false));
  UiEvent other;
  other.kind = "other";
  app.events().put(other);
  // A text from outside cannot break a log line and forge one of its own.
  app.log("zzz\nFAKE Estado: conectado\r\x01");
  // The ok sample gives two calls, status and then quality, while the other gives quality alone.
  // The empty record and the unknown kind add nothing here.
  want.insert(want.end(), {"status true", "quality buena 123.9", "quality perdida 20.0", "status false",
                           "log zzz\\nFAKE Estado: conectado\\r\\x01"});

  host.run_for(0.3);
  auto calls = view.calls();
  std::vector<std::string> got(calls.begin() + static_cast<long>(before), calls.end());
  EXPECT_EQ(got, want);
}

TEST(App, StopEndsLoopsThatAreSleeping) {
  TempDir dir;
  // A server that is never there: the loops spend their time in pauses and refused calls.
  dir.write("settings.json", R"({"serverUrl":"http://127.0.0.1:1"})");
  HeadlessHost host;
  RecordingView view;
  auto app = std::make_unique<ConnectorApp>(host, view, dir.path());
  host.run_for(0.5);
  auto t0 = std::chrono::steady_clock::now();
  // The clock started before this call, so the limit of one second covers stop and join together.
  app->stop();
  EXPECT_TRUE(app->join_workers(1.0));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}
