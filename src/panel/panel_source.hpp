#pragma once
// What the local page shows, as the application hands it over: plain snapshots, read through one
// small interface. The panel never sees the subsystems themselves; the application implements
// PanelSource with a thin adapter over its own state (the helpers in panel/recent.hpp keep the
// last frames, commands and log lines for it).
//
// Every method is called from the panel's own threads, never from the application's, and
// possibly from several of them at once. The
// snapshot methods are asked at most a few times a second, and only while a page is open; they
// must answer at once (copies under the owner's lock, no network, no waiting on a device). The
// three actions may take as long as a device call; the panel runs at most a couple at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velarix::panel {

// Estado.
struct PanelStatus {
  std::string connection;              // as the window words it: "conectado", "desconectado", ...
  std::string server_url;              // already masked: a password or a query value never reaches the page
  std::optional<double> latency_ms;    // none: not measured yet
  std::string quality;                 // as the window words it
  std::string instance_id;             // as text
  std::string version;
  double running_sec = 0;              // since the connector started
  std::string settings_file;           // UTF-8 paths
  std::string log_file;                // empty: no log file; the page's download serves this file
};

// What one segment of a device shows now.
struct SegmentView {
  std::int64_t segment = 0;
  std::string effect_id;    // empty: no effect of the connector's
  std::string effect_name;
  std::string game;         // the game that holds the segment ("taptap", "contador"); empty: none
};

// Dispositivos: one entry per device of the current list.
struct DeviceView {
  std::string key;                        // names the device in frames and actions; any text that stays
                                          // the same while the device is listed (its base URL, say)
  std::string id;                         // as the list gives it, as text
  std::string url;
  std::optional<bool> answers;            // none: not asked yet
  double checked_at = 0;                  // Unix seconds of the last read; 0: never
  std::optional<double> round_trip_ms;    // of the last read that answered
  std::string error;                      // why the last read failed, in plain words; empty when it answered
  std::vector<SegmentView> segments;
};

// The last frame the connector sent to one segment.
struct StripFrame {
  std::string device;              // DeviceView::key
  std::int64_t segment = 0;
  std::uint64_t version = 0;       // grows with every frame stored, over all segments
  std::vector<std::uint8_t> rgb;   // three bytes per LED, first LED first
};

// Actividad: one command the connector ran.
struct ActivityEntry {
  std::uint64_t seq = 0;      // grows by one per command
  double time = 0;            // Unix seconds, when it arrived
  std::string action;         // "wled_state", "wled_apply_effect", ...
  std::string device;         // the device's id as text; empty for an action without one
  double duration_ms = 0;
  bool ok = true;
  std::string error;          // the result's error text when not ok
};

// Juegos: what the bar draws for one game.
struct GameView {
  std::string game;           // "taptap", "contador"
  bool active = false;
  double target = 0;
  double current = 0;
  std::string device;         // the id of the device that shows it, as text
  std::int64_t segment = 0;
};

// Registro: one line of the log, as written to standard error.
struct LogLine {
  std::uint64_t seq = 0;      // grows by one per line
  std::string text;
};

struct ActionResult {
  bool ok = false;
  std::string text;           // what the page shows: the outcome, or the error in plain words
};

class PanelSource {
 public:
  virtual ~PanelSource() = default;

  virtual PanelStatus status() = 0;
  virtual std::vector<DeviceView> devices() = 0;
  virtual std::vector<GameView> games() = 0;
  // What is newer than `after` (0: everything kept), oldest first.
  virtual std::vector<StripFrame> frames_since(std::uint64_t after) = 0;
  virtual std::vector<ActivityEntry> activity_since(std::uint64_t after) = 0;
  virtual std::vector<LogLine> log_since(std::uint64_t after) = 0;

  // "Probar": a short white blink of the device's segments, then what they showed before.
  virtual ActionResult probe_device(const std::string& key) = 0;
  // A state read now, whose outcome the next devices() shows.
  virtual ActionResult read_device(const std::string& key) = 0;
  // The server form: the same checks, writing and reconnection as the first-run dialog.
  virtual ActionResult change_server(const std::string& server_url, const std::string& instance_id) = 0;
};

}  // namespace velarix::panel
