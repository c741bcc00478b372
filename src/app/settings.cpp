#include "app/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "util/json_reader.hpp"
#include "util/json_rules.hpp"

namespace velarix {

namespace fs = std::filesystem;

fs::path get_base_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return fs::current_path(ec);
  return exe.parent_path();
}

SettingsLocation SettingsLocation::named_file(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  // The folder with its links resolved, as the executable's folder is: two copies that reach
  // the same folder by different ways then find the same lock file. The file's own name is
  // kept, so a settings file that is itself a link still has its config.json beside the link.
  fs::path folder = fs::weakly_canonical(absolute.parent_path(), ec);
  if (ec) folder = absolute.parent_path().lexically_normal();
  return {folder / absolute.filename(), true};
}

std::string missing_settings_line(const fs::path& file) {
  return "No existe " + file.string() + ": se usa una configuracion vacia (formato en docs/settings.md)";
}

namespace {

std::runtime_error unreadable(const std::string& why) { return std::runtime_error("no se pudo leer (" + why + ")"); }

// The file's bytes, at most `max_bytes` + 1 of them (one more says it is too large). Only a
// regular file is read: a FIFO would block the open and the reads for ever, a device such as
// /dev/zero would never end; O_NONBLOCK keeps the open itself from waiting on a FIFO.
std::string read_regular_file(const fs::path& path, std::size_t max_bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw unreadable(std::strerror(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) throw unreadable(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw unreadable("no es un archivo normal");
  std::string text;
  std::size_t want = max_bytes + 1;
  char buf[65536];
  while (text.size() < want) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, want - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw unreadable(std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

Json load_json(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return Json::object();
  JsonLimits limits;
  std::string text = read_regular_file(path, limits.max_bytes);
  // A settings file is a few hundred bytes; one larger than the reader takes is not read at all.
  if (text.size() > limits.max_bytes) throw std::runtime_error("no es JSON valido (JSON demasiado grande)");
  // A UTF-8 byte order mark is common in files saved by Windows editors.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  try {
    return read_json(text, limits);
  } catch (const JsonError& e) {
    throw std::runtime_error(std::string("no es JSON valido (") + e.what() + ")");
  }
}

bool save_json(const fs::path& path, const Json& value) {
  try {
    std::string text = value.dump(2, ' ', true, Json::error_handler_t::replace);
    fs::path tmp = path;
    tmp += ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      if (!out) return false;
      out << text;
      out.flush();
      if (!out) {
        out.close();
        std::error_code ec;
        fs::remove(tmp, ec);
        return false;
      }
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) {
      fs::remove(tmp, ec);
      return false;
    }
    return true;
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
  bool migrate = !settings_exist && fs::exists(legacy, ec);
  if (!settings_exist && !migrate) {
    if (where.named) out.problems.push_back(missing_settings_line(settings));
    return out;
  }
  fs::path source = migrate ? legacy : settings;

  Json value;
  try {
    value = load_json(source);
  } catch (const std::exception& e) {
    out.problems.push_back("Error en " + source.string() + ": " + e.what() + "; se usa una configuracion vacia");
    return out;
  }
  if (!value.is_object()) {
    out.problems.push_back("Error en " + source.string() + ": no es un objeto JSON; se usa una configuracion vacia");
    return out;
  }
  out.cfg = std::move(value);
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

Settings read_settings(const Json& cfg, const std::string& file_label, std::vector<std::string>& problems) {
  Settings s;
  const Json& url = get_or_null(cfg, "serverUrl");
  if (url.is_string()) {
    s.server_url = normalize_url(url.get<std::string>());
  } else if (!url.is_null()) {
    problems.push_back("Error en " + file_label + ": serverUrl no es texto; se ignora");
  }
  if (cfg.is_object() && cfg.contains("instanceId")) s.instance_id = cfg["instanceId"];
  const Json& devices = get_or_null(cfg, "devices");
  if (devices.is_array()) {
    bool all_objects = true;
    for (const auto& d : devices) all_objects = all_objects && d.is_object();
    if (all_objects) {
      s.devices = devices;
    } else {
      problems.push_back("Error en " + file_label + ": devices no es una lista de objetos; se usa una lista vacia");
    }
  } else if (!devices.is_null()) {
    problems.push_back("Error en " + file_label + ": devices no es una lista de objetos; se usa una lista vacia");
  }
  return s;
}

}  // namespace velarix
