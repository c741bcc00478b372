#include <string>
#include <vector>

#include "app/window.hpp"
#include "ui_qt/window_run.hpp"

namespace velarix::window {

bool available() {
  return env_is_set("DISPLAY") || env_is_set("WAYLAND_DISPLAY") || env_is_set("QT_QPA_PLATFORM");
}

const char* help_places() {
  return "Lee settings.json de la carpeta del ejecutable; una copia instalada (bajo /usr) sin settings.json\n"
         "al lado lee ~/.config/velarix/settings.json; o ARCHIVO con --settings (un config.json en la\n"
         "carpeta de ARCHIVO se migra a ARCHIVO una vez). Sin pantalla se ejecuta sin ventana.\n";
}

const char* help_footer() {
  return "La plataforma de Qt se elige con QT_QPA_PLATFORM (por ejemplo QT_QPA_PLATFORM=offscreen),\n"
         "no con opciones de Qt.";
}

void show_in_use_box(const std::string& program, const std::filesystem::path& settings_file, const std::string& pid) {
  std::string argv0 = program;
  ui_qt::show_in_use_box(argv0.data(), settings_file, pid);
}

void run(const std::string& program, const Launch& launch, ConsoleView& console) {
  // Qt gets the program's name alone: its own options are not ours to accept. Qt keeps argv
  // for the application's whole life, and this frame is never left.
  std::string argv0 = program;
  char* qt_argv[] = {argv0.data(), nullptr};
  ui_qt::run_window(1, qt_argv, launch, console);
}

}  // namespace velarix::window
