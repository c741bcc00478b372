#include "fake_source.hpp"

#include <cmath>

namespace velarix::test {

using namespace panel;

PanelStatus FakeSource::status() {
  ++snapshot_calls_;
  std::lock_guard lock(mutex_);
  return status_;
}

std::vector<DeviceView> FakeSource::devices() {
  ++snapshot_calls_;
  std::lock_guard lock(mutex_);
  return devices_;
}

std::vector<GameView> FakeSource::games() {
  ++snapshot_calls_;
  std::lock_guard lock(mutex_);
  return games_;
}

std::vector<StripFrame> FakeSource::frames_since(std::uint64_t after) {
  ++snapshot_calls_;
  return frames.since(after);
}

std::vector<ActivityEntry> FakeSource::activity_since(std::uint64_t after) {
  ++snapshot_calls_;
  return activity.since(after);
}

std::vector<LogLine> FakeSource::log_since(std::uint64_t after) {
  ++snapshot_calls_;
  return log.since(after);
}

ActionResult FakeSource::probe_device(const std::string& key) {
  std::lock_guard lock(mutex_);
  probed_.push_back(key);
  return result_;
}

ActionResult FakeSource::read_device(const std::string& key) {
  std::lock_guard lock(mutex_);
  read_.push_back(key);
  return result_;
}

ActionResult FakeSource::change_server(const std::string& server_url, const std::string& instance_id) {
  std::lock_guard lock(mutex_);
  servers_.emplace_back(server_url, instance_id);
  return result_;
}

void FakeSource::set_status(PanelStatus s) {
  std::lock_guard lock(mutex_);
  status_ = std::move(s);
}
void FakeSource::set_devices(std::vector<DeviceView> d) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(d);
}
void FakeSource::set_games(std::vector<GameView> g) {
  std::lock_guard lock(mutex_);
  games_ = std::move(g);
}
void FakeSource::set_result(ActionResult r) {
  std::lock_guard lock(mutex_);
  result_ = std::move(r);
}

std::vector<std::string> FakeSource::probed() const {
  std::lock_guard lock(mutex_);
  return probed_;
}
std::vector<std::string> FakeSource::read() const {
  std::lock_guard lock(mutex_);
  return read_;
}
std::vector<std::pair<std::string, std::string>> FakeSource::servers() const {
  std::lock_guard lock(mutex_);
  return servers_;
}

void fill_demo(FakeSource& source) {
  PanelStatus s;
  s.connection = "conectado";
  s.server_url = "https://sala:***@servidor.local:3000";
  s.latency_ms = 12.5;
  s.quality = "buena";
  s.instance_id = "sala-principal";
  s.version = "1.0.0";
  s.running_sec = 3 * 3600 + 25 * 60 + 7;
  s.settings_file = "/home/sala/.config/velarix/settings.json";
  s.log_file = "/home/sala/.local/state/velarix/connector.log";
  source.set_status(s);

  DeviceView stage{DEMO_STAGE, "tira-escenario", "192.168.1.50", true, 1'700'000'000.0, 8.4, "", {}};
  stage.segments = {{0, "12", "Arcoíris", ""}, {1, "40", "Fuego", ""}};
  DeviceView bar{DEMO_BAR, "barra-bar", "http://wled-bar.local", false, 1'700'000'000.0, std::nullopt,
                 "No contesta: tiempo de espera agotado (3 s)", {{0, "", "", ""}}};
  DeviceView door{DEMO_DOOR, "5", "192.168.1.52", true, 1'700'000'000.0, 15.0, "", {{0, "", "", "taptap"}}};
  source.set_devices({stage, bar, door});

  source.set_games({{"taptap", true, 40, 17, "5", 0}, {"contador", false, 100, 0, "", 0}});

  source.activity.push({0, 1'700'000'000.0, "wled_state", "tira-escenario", 35.2, true, ""});
  source.activity.push({0, 1'700'000'001.0, "wled_apply_effect", "tira-escenario", 48.0, true, ""});
  source.activity.push(
      {0, 1'700'000'002.0, "wled_state", "barra-bar", 3000.4, false, "No contesta: tiempo de espera agotado (3 s)"});
  source.activity.push({0, 1'700'000'003.0, "taptap_update", "5", 2.1, true, ""});

  source.log.push({0, "Conectado a https://sala:***@servidor.local:3000"});
  source.log.push({0, "Rx wled_state device=barra-bar"});
  source.log.push({0, "Error en barra-bar: tiempo de espera agotado"});
  source.log.push({0, "Dispositivos actualizados: 3"});
  step_demo(source, 0);
}

std::vector<std::uint8_t> demo_frame(int leds, int step, int offset) {
  std::vector<std::uint8_t> rgb;
  for (int i = 0; i < leds; ++i) {
    double hue = std::fmod((i + step + offset) * 360.0 / leds, 360.0);
    double x = 1 - std::fabs(std::fmod(hue / 60.0, 2) - 1);
    double r = 0, g = 0, b = 0;
    int sector = static_cast<int>(hue / 60) % 6;
    switch (sector) {
      case 0: r = 1, g = x; break;
      case 1: r = x, g = 1; break;
      case 2: g = 1, b = x; break;
      case 3: g = x, b = 1; break;
      case 4: r = x, b = 1; break;
      default: r = 1, b = x; break;
    }
    rgb.push_back(static_cast<std::uint8_t>(r * 255));
    rgb.push_back(static_cast<std::uint8_t>(g * 255));
    rgb.push_back(static_cast<std::uint8_t>(b * 255));
  }
  return rgb;
}

void step_demo(FakeSource& source, int step) {
  source.frames.store(DEMO_STAGE, 0, demo_frame(60, step, 0));
  source.frames.store(DEMO_STAGE, 1, demo_frame(30, -step, 15));
  // The door's segment is the tap game's bar: a red part that fills.
  std::vector<std::uint8_t> bar(40 * 3, 0);
  for (int i = 0; i < 17; ++i) bar[i * 3] = 255;
  source.frames.store(DEMO_DOOR, 0, bar);
}

}  // namespace velarix::test
