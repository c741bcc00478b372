// velarix-connector: links the coordinating server to the LED controllers of this network.
//   velarix-connector [--headless] [--settings FILE] [--version]
// Reads settings.json from the executable's folder, or FILE. Without a display it runs headless.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/console_view.hpp"
#include "app/process_control.hpp"
#include "app/settings.hpp"
#include "app/window_run.hpp"

namespace {

constexpr const char* USAGE =
    "uso: velarix-connector [--headless] [--settings ARCHIVO] [--version]\n"
    "Lee settings.json de la carpeta del ejecutable, o ARCHIVO con --settings (un config.json en la\n"
    "carpeta de ARCHIVO se migra a ARCHIVO una vez). Sin pantalla se ejecuta sin ventana.\n"
    "Una sola copia por archivo de configuracion: otra copia con el mismo archivo termina.\n";

bool display_available() {
  using velarix::env_is_set;
  return env_is_set("DISPLAY") || env_is_set("WAYLAND_DISPLAY") || env_is_set("QT_QPA_PLATFORM");
}

[[noreturn]] void usage_error(const std::string& problem) {
  std::fprintf(stderr, "velarix-connector: %s\n%s", problem.c_str(), USAGE);
  std::exit(velarix::EXIT_USAGE);
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  std::optional<std::string> settings_arg;
  // What is not ours goes on to Qt, as before (-platform, -style, ...).
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--settings") {
      if (i + 1 >= argc) usage_error("--settings necesita la ruta de un archivo");
      settings_arg = argv[++i];
    } else if (arg.starts_with("--settings=")) {
      settings_arg = std::string(arg.substr(arg.find('=') + 1));
    } else if (arg == "--version") {
      std::printf("velarix-connector %s\n", VELARIX_VERSION);
      return 0;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    } else {
      rest.push_back(argv[i]);
    }
  }

  velarix::Launch launch;
  if (settings_arg) {
    std::error_code ec;
    if (settings_arg->empty()) usage_error("--settings necesita la ruta de un archivo");
    if (std::filesystem::is_directory(*settings_arg, ec))
      usage_error("--settings espera un archivo, no una carpeta: " + *settings_arg);
    launch.settings = velarix::SettingsLocation::named_file(*settings_arg);
  } else {
    launch.settings = velarix::SettingsLocation::beside(velarix::get_base_dir());
  }

  // Before any thread exists: a second copy on the same settings leaves before it could reach
  // the server or a device. The lock lives in this frame, which the process never leaves.
  velarix::SettingsLock lock = velarix::lock_settings(launch.settings.file);
  if (lock.state() == velarix::SettingsLock::State::in_use) {
    std::fprintf(stderr, "%s\n", lock.line().c_str());
    return velarix::EXIT_SETTINGS_IN_USE;
  }
  // A link or a device where the lock file goes is someone's mistake or someone's trap: running
  // on would leave the one-copy check off for this copy and every later one, silently.
  if (lock.state() == velarix::SettingsLock::State::refused) {
    std::fprintf(stderr, "%s\n", lock.line().c_str());
    return velarix::EXIT_LOCK_REFUSED;
  }
  if (!lock.line().empty()) launch.notes.push_back(lock.line());
  if (std::string line = velarix::raise_open_file_limit(); !line.empty()) launch.notes.push_back(line);

  // A reader of standard error that goes away (`velarix-connector 2>&1 | head`) costs log
  // lines, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t termination = velarix::block_termination_signals();
  // Its writer thread, like every other, starts with the signals blocked.
  velarix::ConsoleView console(STDERR_FILENO);
  if (headless) velarix::run_headless(termination, nullptr, launch, console);
  if (!display_available())
    velarix::run_headless(termination, "Sin pantalla disponible: se ejecuta sin ventana", launch, console);
  int rest_count = static_cast<int>(rest.size());
  rest.push_back(nullptr);  // argv's own convention, for whoever walks it to the end
  velarix::run_window(rest_count, rest.data(), termination, launch, console);
}
