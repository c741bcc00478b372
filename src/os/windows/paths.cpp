#include <windows.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "os/paths.hpp"
#include "os/windows/folders.hpp"
#include "os/windows/text.hpp"

namespace velarix::os {

namespace fs = std::filesystem;

namespace windows {

namespace {

fs::path absolute_or_empty(const fs::path& p) { return p.is_absolute() ? p : fs::path(); }

bool same_name(const fs::path& a, const fs::path& b) {
  const std::wstring& x = a.native();
  const std::wstring& y = b.native();
  return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

bool lies_under(const fs::path& dir, const fs::path& root) {
  if (root.empty() || !root.is_absolute()) return false;
  // lexically_normal turns "/" into "\" and drops "." and a trailing separator's empty name.
  fs::path d = dir.lexically_normal();
  fs::path r = root.lexically_normal();
  auto di = d.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri) {
    if (ri->empty()) continue;  // a trailing "\"
    while (di != d.end() && di->empty()) ++di;
    if (di == d.end() || !same_name(*ri, *di)) return false;
    ++di;
  }
  return true;
}

bool is_installed_copy(const fs::path& exe_dir, const fs::path& local_app_data, const fs::path& program_files) {
  // Where an installer puts a program: %LOCALAPPDATA%\Programs for one user, %ProgramFiles% for
  // every user. Nothing there is the user's to edit, so the settings go to %APPDATA%.
  fs::path per_user = local_app_data.is_absolute() ? local_app_data / L"Programs" : fs::path();
  return lies_under(exe_dir, per_user) || lies_under(exe_dir, program_files);
}

fs::path user_config_dir(const fs::path& app_data) { return absolute_or_empty(app_data); }

fs::path log_file_path(const fs::path& local_app_data) {
  if (!local_app_data.is_absolute()) return {};
  return local_app_data / L"Velarix" / L"connector.log";
}

}  // namespace windows

namespace {

fs::path folder_from_environment(const wchar_t* name) { return fs::path(windows::environment_variable(name)); }

}  // namespace

fs::path executable_dir() {
  // A path may be longer than MAX_PATH: the buffer grows until the name fits.
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) break;
    if (n < name.size()) {
      name.resize(n);
      return fs::path(name).parent_path();
    }
    if (name.size() >= 32768) break;
    name.resize(name.size() * 2);
  }
  std::error_code ec;
  return fs::current_path(ec);
}

bool is_installed_copy(const fs::path& exe_dir) {
  return windows::is_installed_copy(exe_dir, folder_from_environment(L"LOCALAPPDATA"),
                                    folder_from_environment(L"ProgramFiles"));
}

fs::path user_config_dir() { return windows::user_config_dir(folder_from_environment(L"APPDATA")); }

fs::path log_file_path() { return windows::log_file_path(folder_from_environment(L"LOCALAPPDATA")); }

const char* app_folder_name() { return "Velarix"; }

}  // namespace velarix::os
