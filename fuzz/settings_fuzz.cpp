// settings.json and the legacy config.json as a user's editor could leave them: loading never
// fails, never leaves the settings other than an object, and a migration writes exactly what
// it read.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "fuzz_values.hpp"

using namespace velarix;
namespace fs = std::filesystem;

namespace {

const fs::path& folder() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "velarix-fuzz-settings-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fuzz::fail("no temporary folder");
    return fs::path(pattern);
  }();
  return dir;
}

void write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const fs::path& dir = folder();
  const fs::path settings = dir / SETTINGS_FILE;
  const fs::path legacy = dir / CONFIG_FILE;
  std::error_code ec;
  fs::remove(settings, ec);
  fs::remove(legacy, ec);

  // First byte: which files exist (1 settings.json, 2 config.json, 3 both).
  int which = 1 + bytes[0] % 3;
  std::string text(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  if (which & 1) write(settings, text);
  if (which & 2) write(legacy, which == 3 ? std::string("{\"serverUrl\":\"http://legacy\"}") : text);

  LoadedConfig loaded = load_config(dir);
  if (!loaded.cfg.is_object()) fuzz::fail("settings are not an object");
  std::vector<std::string> problems = loaded.problems;
  Settings s = read_settings(loaded.cfg, settings.string(), problems);
  if (!s.devices.is_array()) fuzz::fail("device list is not a list");
  for (const auto& d : s.devices)
    if (!d.is_object()) fuzz::fail("a device record is not an object");
  if (!s.server_url.empty() && s.server_url.back() == '/') fuzz::fail("server URL keeps a trailing slash");
  for (const auto& line : problems)
    if (line.find('\n') != std::string::npos) fuzz::fail("a problem line spans lines");

  if (which == 2 && loaded.problems.empty()) {
    // Migrated: settings.json now holds what config.json held, and config.json is gone.
    if (fs::exists(legacy)) fuzz::fail("config.json left after a migration");
    Json back = load_json(settings);
    if (back != loaded.cfg) fuzz::fail("settings.json differs from the migrated config.json");
  }
  if (which == 3 && !fs::exists(legacy)) fuzz::fail("config.json touched although settings.json exists");
  return 0;
}
