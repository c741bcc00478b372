#pragma once
// Paths and texts meet in UTF-8: settings, log lines and the window hold UTF-8, and a path's
// own string() is the system's narrow encoding, which on Windows is a code page that cannot
// spell every folder name ("C:\Users\José Núñez"). These two convert explicitly, the same way
// on every system.
#include <filesystem>
#include <string>
#include <string_view>

namespace velarix {

inline std::string path_text(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

inline std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace velarix
