#pragma once
// The first run's setup dialog, the same on every system: what it shows at first, how what the
// user typed is checked and written, and what happens once it is. Each window folder only
// draws it.
#include <filesystem>
#include <functional>
#include <string>

#include "app/connector_app.hpp"

namespace velarix {

inline constexpr const char* SETUP_BAD_URL_TEXT =
    "Escriba una URL http:// o https:// (por ejemplo http://192.168.1.10:3000)";

struct FirstRunFields {
  std::string server_url;
  std::string instance_id;
};

// Prefilled with what the file already holds (an instance id without a server, say).
FirstRunFields first_run_fields(const std::filesystem::path& file);

// Checks the URL and writes both fields into `file` (an empty identifier leaves the file's
// own); an empty text once written, else the line the dialog shows.
std::string save_first_run(const std::filesystem::path& file, const std::string& server_url,
                           const std::string& instance_id);

// Once written: read back as the next start will read it, so this run and the next one agree;
// its problems and the saving logged; connected when `claim` (if given) agrees.
void connect_after_first_run(ConnectorApp& app, const std::filesystem::path& file,
                             const std::function<bool()>& claim);

}  // namespace velarix
