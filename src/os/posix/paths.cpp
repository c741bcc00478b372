/*
 * Derives the program's and the user's folders from /proc/self/exe, the environment and the
 * password database. The overloads without parameters gather the values and pass them to those
 * with parameters, which choose the folder from their arguments alone. No folder is created here.
 */
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "os/paths.hpp"
#include "os/posix/xdg.hpp"

namespace velarix::os {

namespace fs = std::filesystem;

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // The error_code overload returns an empty path instead of throwing when this fails too.
  if (ec || exe.empty()) return fs::current_path(ec);
  return exe.parent_path();
}

bool is_installed_copy(const fs::path& exe_dir) {
  fs::path usr = "/usr";
  // Compares whole path components, not characters: /usr/local/bin matches "/" and "usr" and
  // counts as installed, while /usr2/bin stops at "usr2" and does not.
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
    // Points into from_passwd, which must therefore outlive the call below; with no entry found it
    // is an empty string, which that overload rejects.
    home = from_passwd.c_str();
  }
  return user_config_dir(std::getenv("XDG_CONFIG_HOME"), home);
}

const char* app_folder_name() { return "velarix"; }

fs::path log_file_path(const char* xdg_state_home, const char* home) {
  if (xdg_state_home && *xdg_state_home && fs::path(xdg_state_home).is_absolute())
    return fs::path(xdg_state_home) / "velarix" / "connector.log";
  if (home && *home && fs::path(home).is_absolute())
    return fs::path(home) / ".local" / "state" / "velarix" / "connector.log";
  return {};
}

fs::path log_file_path() { return log_file_path(std::getenv("XDG_STATE_HOME"), std::getenv("HOME")); }

}  // namespace velarix::os
