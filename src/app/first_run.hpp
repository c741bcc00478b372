#pragma once
// The first run's server, the same on every system: what the setup dialog shows at first, how
// what the user typed (or `--init` was given) is checked and written, and what happens once it
// is. Each window folder only draws the dialog; main only prints what --init gives.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/connector_app.hpp"
#include "os/instance_lock.hpp"

namespace velarix {

// What the dialog says above its boxes on every system: a whole example, since an example
// inside an empty box is not shown by every edit control.
inline constexpr const char* SETUP_INTRO_TEXT =
    "El conector aún no tiene servidor. Escriba su URL, p. ej. http://192.168.1.10:3000; "
    "el identificador es opcional.";
// The look of the empty identifier box: a word no one takes for an identifier.
inline constexpr const char* SETUP_INSTANCE_HINT = "opcional";
inline constexpr const char* SETUP_BAD_URL_TEXT =
    "Escriba una URL http:// o https:// (por ejemplo http://192.168.1.10:3000)";
// Followed by the URL as the log would show it (display_url): never the raw text.
inline constexpr const char* SETUP_CONTROL_URL_TEXT = "La URL tiene caracteres de control: ";

// How long --init waits for the settings file while another --init writes it (a moment): a
// connector that runs on the file holds it for its whole run, and --init then gives up.
inline constexpr double INIT_LOCK_WAIT_SEC = 3.0;

struct FirstRunFields {
  std::string server_url;
  std::string instance_id;
};

// Prefilled with what the file already holds (an instance id without a server, say).
FirstRunFields first_run_fields(const std::filesystem::path& file);

// Completes the URL (complete_server_url), checks it and writes both fields into `file` (an empty identifier leaves the file's
// own); an empty text once written, else the line the dialog shows.
std::string save_first_run(const std::filesystem::path& file, const std::string& server_url,
                           const std::string& instance_id);

// Once written: read back as the next start will read it, so this run and the next one agree;
// its problems and the saving logged; connected when `claim` (if given) agrees.
void connect_after_first_run(ConnectorApp& app, const std::filesystem::path& file,
                             const std::function<bool()>& claim);

// --init URL (as typed; completed by complete_server_url before the check) refused before anything else: empty for a URL it takes, else the usage line
// (naming the URL as the log would show it).
std::string init_url_problem(const std::string& server_url);

// What --init did: the status to end with, the line for standard output (the file saved) and
// the one for standard error (why not, or a warning), each empty when none. `lock` is the
// settings lock, held from before the write: it is let go with the outcome, once both lines
// are out, so another --init writes only after this one has said what it wrote.
struct InitOutcome {
  int status = 0;
  std::string saved;
  std::string problem;
  os::SettingsLock lock;
};

// --init: `server_url` (already checked) and `instance_id`, when given, written into `file`
// under the settings lock, as the dialog writes them. While another --init holds the lock it is
// waited for (at most INIT_LOCK_WAIT_SEC); a connector running on the file keeps it, and the
// file is then left as it is (EXIT_SETTINGS_IN_USE), as it is when the lock file is refused
// (EXIT_LOCK_REFUSED) or the file cannot be written (EXIT_CANNOT_WRITE).
InitOutcome init_settings(const std::filesystem::path& file, const std::string& server_url,
                          const std::optional<std::string>& instance_id);

}  // namespace velarix
