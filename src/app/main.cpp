// velarix-connector: links the coordinating server to the LED controllers of this network.
//   velarix-connector [--headless] [--settings ARCHIVO] [--init URL [--instance ID]] [--version] [--help]
// Reads settings.json from the executable's folder (an installed copy: from the user's
// configuration folder), or ARCHIVO. Without a display it runs headless.

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "app/console_view.hpp"
#include "app/first_run.hpp"
#include "app/log_file.hpp"
#include "app/process_control.hpp"
#include "app/settings.hpp"
#include "app/window.hpp"
#include "os/console.hpp"
#include "os/paths.hpp"
#include "os/process.hpp"
#include "util/path_text.hpp"

namespace {

constexpr const char* SHORT_USAGE =
    "uso: velarix-connector [--headless] [--settings ARCHIVO] [--init URL [--instance ID]] [--version] [--help]\n";

// The places and the window are said as this system has them (window::help_places).
std::string description() {
  return std::string("Enlaza el servidor coordinador con los controladores LED de esta red.\n") +
         velarix::window::help_places() +
         "Sin serverUrl, la ventana pide el servidor; sin ventana, --init lo escribe.\n"
         "Una sola copia por archivo de configuración: otra copia con el mismo archivo termina.";
}

std::string footer() {
  return std::string(
             "Estado de salida 2: opción desconocida o sin su valor; 73: --init no pudo escribir; 75: otra\n"
             "copia usa el mismo archivo de configuración (--init no lo cambia mientras otra copia lo usa).\n") +
         velarix::window::help_footer();
}

// What the program says before it runs (help, usage errors, --init, a copy refused) is written
// as the log is: a Windows console gets the accents as UTF-16, not as UTF-8 bytes read in its
// own code page; a pipe or a file gets the UTF-8 bytes everywhere.
void say(int fd, const std::string& text) {
  static const std::atomic<bool> never{false};
  if (!text.empty()) velarix::os::write_interruptibly(fd, text, never);
}

[[noreturn]] void usage_error(const std::string& problem) {
  say(2, "velarix-connector: " + problem + "\n" + SHORT_USAGE);
  std::exit(velarix::EXIT_USAGE);
}

struct CommandLine {
  bool headless = false;
  std::optional<std::string> settings;
  std::optional<std::string> init;      // the server's URL to write
  std::optional<std::string> instance;  // with --init
};

// Everything on the command line is ours: a mistyped option (--setings) or a stray word is
// refused instead of reaching Qt, which would ignore it and run with other settings than meant.
CommandLine parse_command_line(int argc, char** argv) {
  CommandLine line;
  CLI::App app{description(), "velarix-connector"};
  app.footer(footer());
  app.get_formatter()->label("Usage", "uso");
  app.get_formatter()->label("OPTIONS", "OPCIONES");
  app.option_defaults()->group("Opciones");
  app.set_help_flag("-h,--help", "muestra esta ayuda y termina");
  app.set_version_flag("--version", std::string("velarix-connector ") + VELARIX_VERSION, "muestra la versión y termina");
  app.add_flag("--headless", line.headless, "sin ventana: el estado y el registro van a la salida de error");
  std::string settings;
  CLI::Option* settings_option =
      app.add_option("--settings", settings, "archivo de configuración en lugar del habitual")
          ->type_name("ARCHIVO");
  std::string init, instance;
  CLI::Option* init_option =
      app.add_option("--init", init, "escribe URL como serverUrl en el archivo de configuración y termina")
          ->type_name("URL");
  CLI::Option* instance_option =
      app.add_option("--instance", instance, "con --init: escribe también ID como instanceId")->type_name("ID");
  // Extras are collected, not thrown, so the refusal can name the word that was not understood.
  app.allow_extras();
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    std::ostringstream out, err;
    int status = app.exit(e, out, err);  // --help, --version
    say(1, out.str());
    say(2, err.str());
    std::exit(status);
  } catch (const CLI::ArgumentMismatch& e) {
    for (auto [option, value] : {std::pair{init_option, "la URL del servidor"}, std::pair{instance_option, "un identificador"}}) {
      if (option->count() > 1) usage_error(option->get_name() + " se da una sola vez");
      if (std::string(e.what()).find(option->get_name()) != std::string::npos)
        usage_error(option->get_name() + " necesita " + value);
    }
    if (settings_option->count() == 0) usage_error("--settings necesita la ruta de un archivo");
    if (settings_option->count() > 1) usage_error("--settings se da una sola vez");
    usage_error(std::string("argumentos no válidos (") + e.what() + ")");
  } catch (const CLI::ParseError& e) {
    usage_error(std::string("argumentos no válidos (") + e.what() + ")");
  }
  if (!app.remaining().empty()) usage_error("argumento desconocido: " + app.remaining().front());
  // CLI11 hands the next word to an option still short of its value, even another option:
  // `--settings --headless` would read a file named "--headless". A file whose name starts
  // with "-" is still reachable as ./-name.
  if (settings_option->count() > 0 && settings.starts_with('-')) usage_error("--settings necesita la ruta de un archivo");
  if (settings_option->count() > 0) line.settings = settings;
  if (init_option->count() > 0 && (init.empty() || init.starts_with('-'))) usage_error("--init necesita la URL del servidor");
  if (instance_option->count() > 0 && (instance.empty() || instance.starts_with('-')))
    usage_error("--instance necesita un identificador");
  if (instance_option->count() > 0 && init_option->count() == 0) usage_error("--instance va con --init");
  if (init_option->count() > 0) {
    if (std::string problem = velarix::init_url_problem(init); !problem.empty()) usage_error(problem);
  }
  if (init_option->count() > 0) line.init = velarix::complete_server_url(init);
  if (instance_option->count() > 0) line.instance = instance;
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: with a standard stream closed, the first file opened (the lock
  // file) would take its place and standard error's lines would be written into it.
  velarix::os::fill_closed_standard_streams();
  // Every line ends in "\n", the usage errors and the "in use" line included.
  velarix::os::use_binary_standard_streams();
  // In UTF-8 whatever the system hands over (on Windows, the wide command line).
  std::vector<std::string> arguments = velarix::os::command_line_arguments(argc, argv);
  std::vector<char*> utf8_argv;
  for (std::string& a : arguments) utf8_argv.push_back(a.data());
  utf8_argv.push_back(nullptr);
  CommandLine line = parse_command_line(static_cast<int>(arguments.size()), utf8_argv.data());
  std::optional<std::string>& settings_arg = line.settings;
  const bool headless = line.headless;

  velarix::Launch launch;
  if (settings_arg) {
    std::error_code ec;
    if (settings_arg->empty()) usage_error("--settings necesita la ruta de un archivo");
    if (std::filesystem::is_directory(velarix::path_from_text(*settings_arg), ec))
      usage_error("--settings espera un archivo, no una carpeta: " + *settings_arg);
    launch.settings = velarix::SettingsLocation::named_file(velarix::path_from_text(*settings_arg));
  } else {
    launch.settings = velarix::SettingsLocation::default_location(velarix::get_base_dir(), velarix::os::user_config_dir());
  }

  // For scripts and machines without a display: what the first run's dialog would write.
  if (line.init) {
    velarix::InitOutcome outcome = velarix::init_settings(launch.settings.file, *line.init, line.instance);
    // Said before the lock is let go (with `outcome`): another --init then writes after this
    // one has said what it wrote.
    if (!outcome.saved.empty()) say(1, outcome.saved + "\n");
    if (!outcome.problem.empty()) say(2, "velarix-connector: " + outcome.problem + "\n");
    return outcome.status;
  }

  // Before any thread exists: a second copy on the same settings leaves before it could reach
  // the server or a device. The lock lives in this frame, which the process never leaves.
  velarix::SettingsLock lock = velarix::lock_settings(launch.settings.file);
  if (lock.state() == velarix::SettingsLock::State::in_use) {
    say(2, lock.line() + "\n");
    if (!headless && velarix::window::available())
      velarix::window::show_in_use_box(arguments.front(), launch.settings.file, lock.holder());
    return velarix::EXIT_SETTINGS_IN_USE;
  }
  // A link or a device where the lock file goes is someone's mistake or someone's trap: running
  // on would leave the one-copy check off for this copy and every later one, silently.
  if (lock.state() == velarix::SettingsLock::State::refused) {
    say(2, lock.line() + "\n");
    return velarix::EXIT_LOCK_REFUSED;
  }
  if (!lock.line().empty()) launch.notes.push_back(lock.line());
  launch.lock = &lock;
  if (std::string line = velarix::os::raise_open_file_limit(); !line.empty()) launch.notes.push_back(line);

  // A reader of standard error that goes away (`velarix-connector 2>&1 | head`) costs log
  // lines, not the process.
  velarix::os::ignore_broken_pipe();
  velarix::os::hold_termination_requests();
  // Its writer thread, like every other, starts with the signals blocked.
  velarix::ConsoleView console(velarix::os::standard_error());
  // Where the log file is, or why there is none, comes first: the window's first line.
  launch.notes.insert(launch.notes.begin(), console.open_log_file(velarix::os::log_file_path(), velarix::LOG_FILE_MAX_BYTES));
  if (headless) velarix::run_headless(nullptr, launch, console);
  if (!velarix::window::available())
    velarix::run_headless("Sin pantalla disponible: se ejecuta sin ventana", launch, console);
  velarix::window::run(arguments.front(), launch, console);
}
