#pragma once
// A PanelSource that a test fills by hand, and a small venue for the demo and the browser test:
// three devices (one that does not answer), strips, a failed command, log lines and both games.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "panel/panel_source.hpp"
#include "panel/recent.hpp"

namespace velarix::test {

class FakeSource : public panel::PanelSource {
 public:
  panel::PanelStatus status() override;
  std::vector<panel::DeviceView> devices() override;
  std::vector<panel::GameView> games() override;
  std::vector<panel::StripFrame> frames_since(std::uint64_t after) override;
  std::vector<panel::ActivityEntry> activity_since(std::uint64_t after) override;
  std::vector<panel::LogLine> log_since(std::uint64_t after) override;
  panel::ActionResult probe_device(const std::string& key) override;
  panel::ActionResult read_device(const std::string& key) override;
  panel::ActionResult change_server(const std::string& server_url, const std::string& instance_id) override;

  void set_status(panel::PanelStatus s);
  void set_devices(std::vector<panel::DeviceView> d);
  void set_games(std::vector<panel::GameView> g);
  // What the next action answers.
  void set_result(panel::ActionResult r);

  panel::FrameBoard frames;
  panel::Recent<panel::ActivityEntry> activity{panel::PANEL_ACTIVITY_KEPT};
  panel::Recent<panel::LogLine> log{panel::PANEL_LOG_LINES_KEPT};

  std::vector<std::string> probed() const;
  std::vector<std::string> read() const;
  std::vector<std::pair<std::string, std::string>> servers() const;
  // How often the snapshots were asked for: nobody looking asks nothing.
  int snapshot_calls() const { return snapshot_calls_.load(); }

 private:
  mutable std::mutex mutex_;
  panel::PanelStatus status_;
  std::vector<panel::DeviceView> devices_;
  std::vector<panel::GameView> games_;
  panel::ActionResult result_{true, "Hecho"};
  std::vector<std::string> probed_;
  std::vector<std::string> read_;
  std::vector<std::pair<std::string, std::string>> servers_;
  std::atomic<int> snapshot_calls_{0};
};

// The venue's keys.
inline constexpr const char* DEMO_STAGE = "http://192.168.1.50";
inline constexpr const char* DEMO_BAR = "http://192.168.1.51";
inline constexpr const char* DEMO_DOOR = "http://192.168.1.52";

void fill_demo(FakeSource& source);
// The frame the demo shows on (device, segment) at `step`: a rainbow that runs.
std::vector<std::uint8_t> demo_frame(int leds, int step, int offset);
// Stores the demo's frames for `step`.
void step_demo(FakeSource& source, int step);

}  // namespace velarix::test
