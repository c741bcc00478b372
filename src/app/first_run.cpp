/*
 * Stores the server address and instance id in the settings file, either from the setup form or
 * for --init. For the form, first_run_fields supplies the starting values, save_first_run checks
 * and writes them, and connect_after_first_run reads the file back and hands the result to the
 * running application. For --init, init_url_problem checks the address without touching a file,
 * and init_settings writes under the settings lock. Problems travel as text, an empty string
 * meaning none.
 */
#include "app/first_run.hpp"

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "app/process_control.hpp"
#include "app/settings.hpp"
#include "net/url.hpp"
#include "util/path_text.hpp"

namespace velarix {

FirstRunFields first_run_fields(const std::filesystem::path& file) {
  Json held = load_config(SettingsLocation{file, false}).cfg;
  std::vector<std::string> ignored;
  // Problems found here are discarded: the values only fill a form.
  Settings current = read_settings(held, path_text(file), ignored);
  FirstRunFields fields;
  // The field gets the text as the file holds it, not what read_settings made of it, so the user
  // can correct it.
  if (held.is_object() && held.contains("serverUrl") && held["serverUrl"].is_string())
    fields.server_url = held["serverUrl"].get<std::string>();
  if (current.instance_id.is_string()) fields.instance_id = current.instance_id.get<std::string>();
  return fields;
}

std::string save_first_run(const std::filesystem::path& file, const std::string& typed_url,
                           const std::string& instance_id) {
  if (has_control_characters(typed_url)) return SETUP_CONTROL_URL_TEXT + net::display_url(typed_url);
  const std::string server_url = complete_server_url(typed_url);
  if (!is_server_url(server_url)) return SETUP_BAD_URL_TEXT;
  // An empty id is passed as absent, not as an empty text to store.
  return write_server_settings(file, server_url, instance_id.empty() ? std::nullopt : std::optional(instance_id));
}

void connect_after_first_run(ConnectorApp& app, const std::filesystem::path& file, const std::function<bool()>& claim) {
  // Read back from disk instead of taking the typed values, so the application runs on what the
  // next start will read.
  LoadedConfig loaded = load_config(SettingsLocation{file, false});
  std::vector<std::string> problems = std::move(loaded.problems);
  Settings settings = read_settings(loaded.cfg, path_text(file), problems);
  for (auto& line : problems) app.log(std::move(line));
  app.log("Configuración guardada en " + path_text(file));
  // `claim` is asked last and can veto the connection, while the saved file stays. connect_to
  // belongs to the UI thread, so this does too.
  if (!claim || claim()) app.connect_to(settings.server_url, settings.instance_id);
}

std::string init_url_problem(const std::string& server_url) {
  if (has_control_characters(server_url))
    return "--init necesita una URL sin caracteres de control: " + net::display_url(server_url);
  // The address is completed only for the test; the message shows it as typed.
  if (!is_server_url(complete_server_url(server_url)))
    return "--init necesita una URL http:// o https:// con el servidor: " + net::display_url(server_url);
  return {};
}

InitOutcome init_settings(const std::filesystem::path& file, const std::string& server_url,
                          const std::optional<std::string>& instance_id) {
  InitOutcome out;
  // The lock file goes beside the settings, so their folder comes first.
  if (std::string problem = create_settings_folder(file); !problem.empty()) {
    out.status = EXIT_CANNOT_WRITE;
    out.problem = problem;
    return out;
  }
  // Taken even where no settings file exists yet: two --init on a new file must take turns
  // as much as on an old one.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(INIT_LOCK_WAIT_SEC);
  out.lock = os::lock_settings(file);
  // The first try came before the loop, so a free lock costs no wait. Only in_use is retried,
  // every 20 ms; any other state ends the loop at once.
  while (out.lock.state() == SettingsLock::State::in_use && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out.lock = os::lock_settings(file);
  }
  switch (out.lock.state()) {
    case SettingsLock::State::in_use:
      out.status = EXIT_SETTINGS_IN_USE;
      out.problem = "No se escribe " + path_text(file) + ": otra copia del conector lo usa (pid " + out.lock.holder() +
                    "); ciérrela y repita --init";
      return out;
    case SettingsLock::State::refused:
      out.status = EXIT_LOCK_REFUSED;
      out.problem = out.lock.line();
      return out;
    case SettingsLock::State::held:
    // An unchecked lock does not stop the write; its line is put into `problem` at the end.
    case SettingsLock::State::unchecked:
      break;
  }
  if (std::string problem = write_server_settings(file, server_url, instance_id); !problem.empty()) {
    out.status = EXIT_CANNOT_WRITE;
    out.problem = problem;
    return out;
  }
  out.saved = "Configuración guardada en " + path_text(file);
  // Written, but without the check that no connector runs on the file: said, not hidden.
  out.problem = out.lock.line();
  // The lock leaves inside the outcome and so outlasts this call. `problem` may be filled although
  // the file was written, so success has to be read from `status`.
  return out;
}

}  // namespace velarix
