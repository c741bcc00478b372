#pragma once
// The settings keys of the local page, and where its key is kept.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velarix::panel {

// No common program listens here (well clear of 8000, 8080, 3000, 5000 and the like), and it
// lies below every system's range of ports handed out for outgoing connections (Linux from
// 32768, Windows from 49152), so no connection of the connector's own can take it by chance.
inline constexpr int PANEL_PORT_DEFAULT = 28462;
inline constexpr int PANEL_PORT_MIN = 1024;  // below: only for root on Linux
inline constexpr int PANEL_PORT_MAX = 65535;

struct PanelSettings {
  bool enabled = true;
  int port = PANEL_PORT_DEFAULT;
};

// "panelEnabled" (true or false) and "panelPort" (1024 to 65535) of the settings object `cfg`;
// a missing key takes its default, a wrong one its default and a line in `problems` naming
// `file_label`.
PanelSettings read_panel_settings(const Json& cfg, const std::string& file_label, std::vector<std::string>& problems);

// The file that keeps the page's key: "panel-secret" beside the log, in the user's own state
// folder (~/.local/state/velarix, %LOCALAPPDATA%\Velarix). Empty when that folder is not known.
std::filesystem::path panel_secret_file();

inline constexpr const char* PANEL_SECRET_FILE = "panel-secret";
// 32 random bytes, written as 64 lower-case hexadecimal digits.
inline constexpr std::size_t PANEL_SECRET_BYTES = 32;

struct SecretLoad {
  std::string secret;   // empty: none, `error` says why
  std::string error;
  bool created = false;
};

// The key kept in `file`, made and kept there when there is none. A file that is not this user's
// private plain file, or does not hold a key, is removed and a new key made: it may have been
// read by someone else, or be a trap. A key made while another copy makes its own: the one
// written first wins, and both use it.
SecretLoad load_or_create_secret(const std::filesystem::path& file);

// Whether `given` is the key, in a time that does not depend on where they differ.
bool secret_matches(std::string_view given, std::string_view secret);

}  // namespace velarix::panel
