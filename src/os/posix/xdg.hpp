#pragma once
// The XDG base-directory rules behind os::user_config_dir and os::log_file_path, as pure
// functions of the environment's values. Either folder must be an absolute path to count, as
// the rules say of a relative one.
#include <filesystem>

namespace velarix::os {

std::filesystem::path user_config_dir(const char* xdg_config_home, const char* home);
std::filesystem::path log_file_path(const char* xdg_state_home, const char* home);

}  // namespace velarix::os
