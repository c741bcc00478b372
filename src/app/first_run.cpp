#include "app/first_run.hpp"

#include <optional>
#include <vector>

#include "app/settings.hpp"
#include "util/path_text.hpp"

namespace velarix {

FirstRunFields first_run_fields(const std::filesystem::path& file) {
  Json held = load_config(SettingsLocation{file, false}).cfg;
  std::vector<std::string> ignored;
  Settings current = read_settings(held, path_text(file), ignored);
  FirstRunFields fields;
  if (held.is_object() && held.contains("serverUrl") && held["serverUrl"].is_string())
    fields.server_url = held["serverUrl"].get<std::string>();
  if (current.instance_id.is_string()) fields.instance_id = current.instance_id.get<std::string>();
  return fields;
}

std::string save_first_run(const std::filesystem::path& file, const std::string& server_url,
                           const std::string& instance_id) {
  if (!is_server_url(server_url)) return SETUP_BAD_URL_TEXT;
  return write_server_settings(file, server_url, instance_id.empty() ? std::nullopt : std::optional(instance_id));
}

void connect_after_first_run(ConnectorApp& app, const std::filesystem::path& file, const std::function<bool()>& claim) {
  LoadedConfig loaded = load_config(SettingsLocation{file, false});
  std::vector<std::string> problems = std::move(loaded.problems);
  Settings settings = read_settings(loaded.cfg, path_text(file), problems);
  for (auto& line : problems) app.log(std::move(line));
  app.log("Configuracion guardada en " + path_text(file));
  if (!claim || claim()) app.connect_to(settings.server_url, settings.instance_id);
}

}  // namespace velarix
