// velarix-connector: links the coordinating server to the LED controllers of this network.
//   velarix-connector [--headless]
// Reads settings.json from the executable's folder. Without a display it runs headless.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/process_control.hpp"

// The window module's bytes, embedded at build time (window_blob.cpp).
extern "C" const unsigned char velarix_window_module_begin[];
extern "C" const unsigned char velarix_window_module_end[];

namespace {

using RunWindow = int (*)(int, char**, const sigset_t*);

bool display_available() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

// Loads the embedded window module from an anonymous in-memory file, so the executable
// still works when copied alone into another folder. Empty text on success.
std::string load_window(RunWindow& run) {
  int fd = memfd_create("velarix-window", MFD_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  const unsigned char* p = velarix_window_module_begin;
  while (p < velarix_window_module_end) {
    ssize_t n = write(fd, p, static_cast<size_t>(velarix_window_module_end - p));
    if (n <= 0) {
      close(fd);
      return std::strerror(errno);
    }
    p += n;
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  close(fd);  // the mapping keeps the module alive
  if (!module) return dlerror();
  run = reinterpret_cast<RunWindow>(dlsym(module, "velarix_run_window"));
  return run ? std::string() : std::string(dlerror());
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
  sigset_t termination = velarix::block_termination_signals();
  if (const char* failed = std::getenv(velarix::WINDOW_ERROR_ENV)) {
    std::string reason(failed);
    reason = reason.substr(0, reason.find('\n'));  // Qt's first line says it; the rest lists plugins
    std::string line = "No se pudo abrir la ventana (" + reason + "): se ejecuta sin ventana";
    unsetenv(velarix::WINDOW_ERROR_ENV);
    return velarix::run_headless(termination, line.c_str());
  }
  if (headless) return velarix::run_headless(termination, nullptr);
  if (!display_available())
    return velarix::run_headless(termination, "Sin pantalla disponible: se ejecuta sin ventana");
  RunWindow run = nullptr;
  std::string error = load_window(run);
  if (!error.empty()) {
    std::string line = "No se pudo abrir la ventana (" + error + "): se ejecuta sin ventana";
    return velarix::run_headless(termination, line.c_str());
  }
  return run(argc, argv, &termination);
}
