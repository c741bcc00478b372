#pragma once
// The rules behind os::is_installed_copy, os::user_config_dir and os::log_file_path, as pure
// functions of the folders the environment names (%LOCALAPPDATA%, %ProgramFiles%, %APPDATA%).
// A folder counts only when it is an absolute path (a drive or a share and a root).
#include <filesystem>

namespace velarix::os::windows {

// Whether `dir` is `root` or lies inside it, compared as Windows compares names (case does not
// matter, "\" and "/" are the same). False when `root` is empty or not absolute.
bool lies_under(const std::filesystem::path& dir, const std::filesystem::path& root);

bool is_installed_copy(const std::filesystem::path& exe_dir, const std::filesystem::path& local_app_data,
                       const std::filesystem::path& program_files);
std::filesystem::path user_config_dir(const std::filesystem::path& app_data);
std::filesystem::path log_file_path(const std::filesystem::path& local_app_data);

}  // namespace velarix::os::windows
