#pragma once
// settings.json beside the executable, and the one-time move of a legacy config.json into it.
#include <filesystem>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace velarix {

inline constexpr const char* CONFIG_FILE = "config.json";
inline constexpr const char* SETTINGS_FILE = "settings.json";

// The folder that holds the running executable (not the working directory).
std::filesystem::path get_base_dir();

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

// The settings from `base_dir`, migrating config.json when settings.json is absent. A file that
// cannot be read, or is not a JSON object, gives empty settings and a problem line, and is
// never overwritten or deleted.
LoadedConfig load_config(const std::filesystem::path& base_dir);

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
