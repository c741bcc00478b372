#pragma once
// Where this program and its user's files are, as each operating system lays them out.
#include <filesystem>

namespace velarix::os {

// The folder that holds the running executable (not the working directory); the working
// directory when the system cannot say.
std::filesystem::path executable_dir();

// Whether the program in `exe_dir` was installed (by the package, or `cmake --install` into
// /usr/local) rather than copied into a folder of its own: its folder lies under /usr. Nothing
// there is the user's, and no program keeps its settings there; whether the folder is writable
// would not tell, as everything is writable for root. On Windows: under %ProgramFiles% or
// %LOCALAPPDATA%\Programs, names compared without regard to case.
bool is_installed_copy(const std::filesystem::path& exe_dir);

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else
// ~/.config (the home folder from $HOME, else from the password database); empty when no home
// folder is known. On Windows: %APPDATA% when it is an absolute path, else empty.
std::filesystem::path user_config_dir();

// The name of this program's folder inside user_config_dir(), as each system spells its
// folders: "velarix" on POSIX, "Velarix" on Windows.
const char* app_folder_name();

// Where the log lives: $XDG_STATE_HOME/velarix/connector.log, else
// ~/.local/state/velarix/connector.log; empty when neither folder is known. On Windows:
// %LOCALAPPDATA%\Velarix\connector.log, empty when %LOCALAPPDATA% is not an absolute path.
std::filesystem::path log_file_path();

}  // namespace velarix::os
