// velarix-connector: links the coordinating server to the LED controllers of this network.
//   velarix-connector [--headless]
// Reads settings.json from the executable's folder. Without a display it runs headless.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/console_view.hpp"
#include "app/process_control.hpp"
#include "app/window_run.hpp"

namespace {

bool display_available() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) {
      headless = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf("uso: velarix-connector [--headless]\n"
                  "Lee settings.json de la carpeta del ejecutable. Sin pantalla se ejecuta sin ventana.\n");
      return 0;
    }
  }
  // A reader of standard error that goes away (`velarix-connector 2>&1 | head`) costs log
  // lines, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t termination = velarix::block_termination_signals();
  // Its writer thread, like every other, starts with the signals blocked.
  velarix::ConsoleView console(STDERR_FILENO);
  if (headless) velarix::run_headless(termination, nullptr, console);
  if (!display_available())
    velarix::run_headless(termination, "Sin pantalla disponible: se ejecuta sin ventana", console);
  velarix::run_window(argc, argv, termination, console);
}
