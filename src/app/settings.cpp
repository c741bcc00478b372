/*
 * Finds the settings file, loads it as JSON and turns it into the values the connector runs on. A
 * SettingsLocation feeds load_config, whose object goes to read_settings; both report trouble as
 * lines in a problems list and fall back to empty values instead of throwing. Writing takes the
 * same path backwards: write_server_settings loads first, changes its keys in the loaded object
 * and saves the whole, so it depends on load_config reporting every failed read. No state is kept
 * between calls.
 */
#include "util/path_text.hpp"
#include "app/settings.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "os/files.hpp"
#include "os/paths.hpp"
#include "util/json_reader.hpp"
#include "util/json_rules.hpp"
#include "util/log_text.hpp"

namespace velarix {

namespace fs = std::filesystem;

fs::path get_base_dir() { return os::executable_dir(); }

// Falls back to the executable's folder on any of four conditions, including an empty config_dir,
// which leaves no user folder to build a path from.
SettingsLocation SettingsLocation::default_location(const fs::path& exe_dir, const fs::path& config_dir) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a settings file that is a dangling link still
  // counts as present and keeps the copy beside its executable.
  auto present = [&](const char* name) { return fs::exists(fs::symlink_status(exe_dir / name, ec)); };
  if (present(SETTINGS_FILE) || present(CONFIG_FILE) || !os::is_installed_copy(exe_dir) || config_dir.empty())
    return beside(exe_dir);
  return {config_dir / os::app_folder_name() / SETTINGS_FILE, false};
}

SettingsLocation SettingsLocation::named_file(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  // Neither failure is fatal: without an absolute path the given one is used, and without a
  // resolved folder it is only tidied as text.
  if (ec) absolute = path;
  // The folder with its links resolved, as the executable's folder is: two copies that reach
  // the same folder by different ways then find the same lock file. The file's own name is
  // kept, so a settings file that is itself a link still has its config.json beside the link.
  fs::path folder = fs::weakly_canonical(absolute.parent_path(), ec);
  if (ec) folder = absolute.parent_path().lexically_normal();
  return {folder / absolute.filename(), true};
}

std::string settings_format_page(const fs::path& exe_dir) {
  std::error_code ec;
  // With the executable in /usr/bin the second candidate is
  // /usr/share/doc/velarix-connector/docs/settings.html. The first regular file wins.
  for (const fs::path& page : {exe_dir / "docs" / "settings.html",
                               exe_dir.parent_path() / "share" / "doc" / "velarix-connector" / "docs" / "settings.html"})
    if (fs::is_regular_file(page, ec)) return path_text(page);
  return "docs/settings.md";
}

std::string missing_settings_line(const fs::path& file) {
  return "No existe " + path_text(file) + ": se usa una configuración vacía (formato en " +
         settings_format_page(get_base_dir()) + ")";
}

// The size is checked before parsing and the byte order mark is cut before the reader sees the
// text. JsonError is rethrown as runtime_error, so callers handle one kind of failure.
Json load_json(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return Json::object();
  JsonLimits limits;
  std::string text = os::read_regular_file(path, limits.max_bytes);
  // A settings file is a few hundred bytes; one larger than the reader takes is not read at all.
  if (text.size() > limits.max_bytes) throw std::runtime_error("no es JSON válido (JSON demasiado grande)");
  // A UTF-8 byte order mark is common in files saved by Windows editors.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  try {
    return read_json(text, limits);
  } catch (const JsonError& e) {
    throw std::runtime_error(std::string("no es JSON válido (") + e.what() + ")");
  }
}

bool save_json(const fs::path& path, const Json& value) {
  try {
    // The replace handler turns invalid UTF-8 into U+FFFD where dump would otherwise throw;
    // anything else thrown here becomes false.
    return os::replace_file(path, value.dump(2, ' ', true, Json::error_handler_t::replace));
  } catch (...) {
    return false;
  }
}

LoadedConfig load_config(const SettingsLocation& where) {
  LoadedConfig out;
  const fs::path& settings = where.file;
  fs::path legacy = where.folder() / CONFIG_FILE;
  std::error_code ec;
  bool settings_exist = fs::exists(settings, ec);
  // config.json counts only while the settings file is absent; with both present it is ignored and
  // left in place.
  bool migrate = !settings_exist && fs::exists(legacy, ec);
  if (!settings_exist && !migrate) {
    // Only a named location reports a missing file. write_server_settings relies on this, since it
    // takes any problem line as a reason not to write.
    if (where.named) out.problems.push_back(missing_settings_line(settings));
    return out;
  }
  fs::path source = migrate ? legacy : settings;

  Json value;
  try {
    value = load_json(source);
  } catch (const std::exception& e) {
    out.problems.push_back("Error en " + path_text(source) + ": " + e.what() + "; se usa una configuración vacía");
    return out;
  }
  if (!value.is_object()) {
    out.problems.push_back("Error en " + path_text(source) + ": no es un objeto JSON; se usa una configuración vacía");
    return out;
  }
  out.cfg = std::move(value);
  // The order matters: the old file goes only after the new one is saved. If saving fails,
  // config.json stays, its values are still used for this run, and the next load tries the move
  // again.
  if (migrate && save_json(settings, out.cfg)) {
    fs::remove(legacy, ec);  // a failed delete leaves both files; settings.json wins next time
  }
  return out;
}

std::string normalize_url(const std::string& url) {
  std::string out = url;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool is_server_url(const std::string& url) {
  for (const char* scheme : {"http://", "https://"}) {
    std::size_t n = std::strlen(scheme);
    if (url.size() <= n) continue;
    bool same = true;
    for (std::size_t i = 0; i < n; ++i)
      same = same && std::tolower(static_cast<unsigned char>(url[i])) == scheme[i];
    // A host follows: not a "/" (http:///x), and no blank anywhere.
    if (same && url[n] != '/' && url.find(' ') == std::string::npos && !has_control_characters(url)) return true;
  }
  return false;
}

std::string complete_server_url(const std::string& text) {
  if (text.empty() || text.find("://") != std::string::npos) return text;
  return "http://" + text;
}

bool has_control_characters(const std::string& text) { return one_line(text) != text; }

std::string create_settings_folder(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // The error code decides, not the return value: create_directories also returns false when the
  // folder was already there.
  if (ec) return "No se pudo crear la carpeta " + path_text(file.parent_path()) + " (" + ec.message() + ")";
  return {};
}

std::string write_server_settings(const fs::path& file, const std::string& server_url,
                                  const std::optional<std::string>& instance_id) {
  if (std::string problem = create_settings_folder(file); !problem.empty()) return problem;
  // Passing named as false makes a missing file an empty object with no problem line, which lets a
  // first run get past the check below.
  LoadedConfig loaded = load_config(SettingsLocation{file, false});
  // What the file holds now is not known: replacing it could lose the user's devices.
  if (!loaded.problems.empty()) return "No se escribe " + path_text(file) + " para no perder lo que tiene (" + loaded.problems.front() + ")";
  Json cfg = std::move(loaded.cfg);
  cfg["serverUrl"] = server_url;
  if (instance_id) cfg["instanceId"] = *instance_id;
  if (!save_json(file, cfg)) return "No se pudo escribir " + path_text(file) + " (" + std::strerror(errno) + ")";
  return {};
}

Settings read_settings(const Json& cfg, const std::string& file_label, std::vector<std::string>& problems) {
  Settings s;
  const Json& url = get_or_null(cfg, "serverUrl");
  if (url.is_string()) {
    s.server_url = normalize_url(url.get<std::string>());
  } else if (!url.is_null()) {
    problems.push_back("Error en " + file_label + ": serverUrl no es texto; se ignora");
  }
  // The value is copied with whatever JSON type it has. The contains test must come first, because
  // operator[] on a const object requires the key to exist.
  if (cfg.is_object() && cfg.contains("instanceId")) s.instance_id = cfg["instanceId"];
  const Json& devices = get_or_null(cfg, "devices");
  if (devices.is_array()) {
    // The list is taken whole or not at all: one entry that is not an object discards every
    // device. An empty list passes and stays empty.
    bool all_objects = true;
    for (const auto& d : devices) all_objects = all_objects && d.is_object();
    if (all_objects) {
      s.devices = devices;
    } else {
      problems.push_back("Error en " + file_label + ": devices no es una lista de objetos; se usa una lista vacía");
    }
  } else if (!devices.is_null()) {
    problems.push_back("Error en " + file_label + ": devices no es una lista de objetos; se usa una lista vacía");
  }
  return s;
}

}  // namespace velarix
