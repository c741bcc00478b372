#include "app/settings.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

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

bool is_installed_copy(const fs::path& exe_dir) {
  fs::path usr = "/usr";
  auto [end, at] = std::mismatch(usr.begin(), usr.end(), exe_dir.begin(), exe_dir.end());
  return end == usr.end();
}

fs::path user_config_dir(const char* xdg_config_home, const char* home) {
  // A relative XDG folder is ignored, as the XDG base directory rules ask.
  if (xdg_config_home && *xdg_config_home == '/') return fs::path(xdg_config_home);
  if (home && *home == '/') return fs::path(home) / ".config";
  return {};
}

fs::path user_config_dir() {
  const char* home = std::getenv("HOME");
  std::string from_passwd;
  if (!home || *home != '/') {
    // A service or a sudo without HOME: the home folder the system lists for this user.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
      from_passwd = found->pw_dir;
    home = from_passwd.c_str();
  }
  return user_config_dir(std::getenv("XDG_CONFIG_HOME"), home);
}

SettingsLocation SettingsLocation::default_location(const fs::path& exe_dir, const fs::path& config_dir) {
  std::error_code ec;
  auto present = [&](const char* name) { return fs::exists(fs::symlink_status(exe_dir / name, ec)); };
  if (present(SETTINGS_FILE) || present(CONFIG_FILE) || !is_installed_copy(exe_dir) || config_dir.empty())
    return beside(exe_dir);
  return {config_dir / "velarix" / SETTINGS_FILE, false};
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

namespace {

// Every byte of `text` to `fd`, then to the disk: the rename that follows must never publish a
// file whose content is still only in memory.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return fsync(fd) == 0;
}

}  // namespace

bool save_json(const fs::path& path, const Json& value) {
  try {
    std::string text = value.dump(2, ' ', true, Json::error_handler_t::replace);
    fs::path tmp = path;
    tmp += ".tmp";
    // Whatever stands at the temporary name (a file left by a crash, or a link someone put
    // there) is removed, never written through; a folder there makes the write fail.
    unlink(tmp.c_str());
    struct stat st {};
    mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool written = write_all(fd, text);
    written = close(fd) == 0 && written;
    if (written && rename(tmp.c_str(), path.c_str()) == 0) return true;
    int err = errno;  // the caller's message says why
    unlink(tmp.c_str());
    errno = err;
    return false;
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

bool is_server_url(const std::string& url) {
  for (const char* scheme : {"http://", "https://"}) {
    std::size_t n = std::strlen(scheme);
    if (url.size() <= n) continue;
    bool same = true;
    for (std::size_t i = 0; i < n; ++i)
      same = same && std::tolower(static_cast<unsigned char>(url[i])) == scheme[i];
    // A host follows: not a "/" (http:///x), and no blank anywhere.
    if (same && url[n] != '/' && url.find_first_of(" \t\r\n") == std::string::npos) return true;
  }
  return false;
}

std::string write_server_settings(const fs::path& file, const std::string& server_url,
                                  const std::optional<std::string>& instance_id) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return "No se pudo crear la carpeta " + file.parent_path().string() + " (" + ec.message() + ")";
  LoadedConfig loaded = load_config(SettingsLocation{file, false});
  // What the file holds now is not known: replacing it could lose the user's devices.
  if (!loaded.problems.empty()) return "No se escribe " + file.string() + " para no perder lo que tiene (" + loaded.problems.front() + ")";
  Json cfg = std::move(loaded.cfg);
  cfg["serverUrl"] = server_url;
  if (instance_id) cfg["instanceId"] = *instance_id;
  if (!save_json(file, cfg)) return "No se pudo escribir " + file.string() + " (" + std::strerror(errno) + ")";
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
