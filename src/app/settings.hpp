#pragma once
// The settings file (settings.json beside the executable, or the file named with --settings),
// and the one-time move of a legacy config.json from the same folder into it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace velarix {

inline constexpr const char* CONFIG_FILE = "config.json";
inline constexpr const char* SETTINGS_FILE = "settings.json";

// The folder that holds the running executable (not the working directory).
std::filesystem::path get_base_dir();

// Where a person reads the settings' format: the page installed with the program (beside it on
// Windows, under share/doc on Debian), else the source tree's page it was built from.
std::string settings_format_page(const std::filesystem::path& exe_dir);

// Where the settings are read from. A copy of the program carried from folder to folder keeps
// them beside its executable; an installed one, which cannot write beside /usr/bin, reads the
// user's (default_location). The file's folder is where a legacy config.json is looked for.
struct SettingsLocation {
  std::filesystem::path file;
  bool named = false;  // given on the command line: a missing file is worth a line, as it is
                       // most likely a typing error or a first start

  std::filesystem::path folder() const { return file.parent_path(); }
  static SettingsLocation beside(const std::filesystem::path& base_dir) { return {base_dir / SETTINGS_FILE, false}; }
  // --settings PATH: relative to the working folder at start.
  static SettingsLocation named_file(const std::filesystem::path& path);
  // Without --settings: beside the executable when a settings.json or a config.json is there
  // (a portable copy, as it always was) or when the copy is not installed; else
  // <config_dir>/velarix/settings.json.
  static SettingsLocation default_location(const std::filesystem::path& exe_dir, const std::filesystem::path& config_dir);
};

// Whether `url` names a server the connector can reach: http:// or https:// and a host, without
// a blank or a control character anywhere.
bool is_server_url(const std::string& url);

// The server as a person types it: without a scheme ("192.168.1.10:3000") it gets "http://" in
// front, as device URLs do; anything naming a scheme of its own is left for is_server_url to
// judge, so "ftp://srv" is refused rather than turned into a host named "ftp".
std::string complete_server_url(const std::string& text);

// Whether `text` holds a character that the log writes escaped (one_line): a line break, a
// tab, an escape, any other C0 or C1 control, DEL, U+2028 or U+2029.
bool has_control_characters(const std::string& text);

// Creates the folder of `file` when missing: empty once it is there, else the line that says
// why it could not be made.
std::string create_settings_folder(const std::filesystem::path& file);

// The first run's settings: `server_url` (and `instance_id`, when given) written into `file`,
// keeping every other key of the file, and their order, as it is; a config.json beside it is
// migrated first. The folder is created when missing. Empty on success, else the line that
// says why nothing was written (a file that cannot be read is never replaced).
std::string write_server_settings(const std::filesystem::path& file, const std::string& server_url,
                                  const std::optional<std::string>& instance_id);

// The line for a named settings file that is missing; the program goes on with empty settings.
std::string missing_settings_line(const std::filesystem::path& file);

// A missing file gives an empty object; an unreadable file or bad JSON throws
// std::runtime_error with a short Spanish text.
Json load_json(const std::filesystem::path& path);

// Writes `value` indented by 2 spaces, keys in their order, non-ASCII as \u escapes.
// Written to a temporary file first and renamed, so a failed write never leaves a broken file.
// Returns false on failure.
bool save_json(const std::filesystem::path& path, const Json& value);

struct LoadedConfig {
  Json cfg = Json::object();
  std::vector<std::string> problems;  // one Spanish log line each
};

// The settings from `where`, migrating config.json from its folder when the settings file is
// absent. A file that cannot be read, or is not a JSON object, gives empty settings and a
// problem line, and is never overwritten or deleted. A named file that is missing, with no
// config.json to migrate, gives empty settings and missing_settings_line; nothing is created.
LoadedConfig load_config(const SettingsLocation& where);
// settings.json in `base_dir`.
inline LoadedConfig load_config(const std::filesystem::path& base_dir) {
  return load_config(SettingsLocation::beside(base_dir));
}

// Empty for a missing or empty value; otherwise the text with every trailing "/" removed.
std::string normalize_url(const std::string& url);

struct Settings {
  std::string server_url;
  Json instance_id = "";
  Json devices = Json::array();
};

// Reads the three keys the connector uses, adding a problem line for a "serverUrl" that is not
// text or "devices" that is not a list of objects (those fall back to empty).
Settings read_settings(const Json& cfg, const std::string& file_label, std::vector<std::string>& problems);

}  // namespace velarix
