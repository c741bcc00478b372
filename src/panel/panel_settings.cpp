/*
 * Reads the panel's switch and port from the configuration, and loads or makes the key kept in a
 * private file. A setting of the wrong kind or range adds a line to the problems and leaves its
 * default standing. The key is read first; an unusable file is removed and a new one created, with
 * failures reported as text beside an empty secret. A separate comparison checks a given key
 * against the kept one.
 */
#include "panel/panel_settings.hpp"

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "os/paths.hpp"
#include "os/private_file.hpp"
#include "util/path_text.hpp"

namespace velarix::panel {

namespace fs = std::filesystem;

PanelSettings read_panel_settings(const Json& cfg, const std::string& file_label, std::vector<std::string>& problems) {
  PanelSettings out;
  if (!cfg.is_object()) return out;
  auto enabled = cfg.find("panelEnabled");
  if (enabled != cfg.end() && !enabled->is_null()) {
    if (enabled->is_boolean())
      out.enabled = enabled->get<bool>();
    else
      problems.push_back("Error en " + file_label + ": panelEnabled no es true ni false; el panel queda activo");
  }
  auto port = cfg.find("panelPort");
  if (port != cfg.end() && !port->is_null()) {
    long long value = port->is_number_integer() ? port->get<long long>() : -1;
    // Large unsigned numbers are caught before the range check, so the result does not rest on how
    // one beyond long long converts.
    if (port->is_number_unsigned() && port->get<unsigned long long>() > PANEL_PORT_MAX) value = -1;
    if (value >= PANEL_PORT_MIN && value <= PANEL_PORT_MAX)
      out.port = static_cast<int>(value);
    else
      problems.push_back("Error en " + file_label + ": panelPort no es un puerto entre " + std::to_string(PANEL_PORT_MIN) +
                         " y " + std::to_string(PANEL_PORT_MAX) + "; se usa " + std::to_string(PANEL_PORT_DEFAULT));
  }
  return out;
}

fs::path panel_secret_file() {
  fs::path log = os::log_file_path();
  // An empty path is passed on as such, and load_or_create_secret answers it with an error instead
  // of writing somewhere else.
  if (log.empty()) return {};
  return log.parent_path() / PANEL_SECRET_FILE;
}

namespace {

bool is_secret_text(const std::string& text) {
  // Two digits per byte, lower case only, exactly as hex() writes them.
  if (text.size() != PANEL_SECRET_BYTES * 2) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes over 127 do not give a negative index: 0xAF becomes "af".
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

SecretLoad load_or_create_secret(const fs::path& file) {
  SecretLoad out;
  if (file.empty()) {
    out.error = "no se conoce la carpeta del usuario";
    return out;
  }
  // A few rounds: another copy may make the file between this one's read and its create, or
  // (on Windows) hold it open for a moment while this one would remove it.
  for (int round = 0; round < 5; ++round) {
    // Waits 20, 40, 60 and 80 ms before the later rounds, 200 ms in all at most.
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
    std::optional<std::string> kept;
    bool unusable = false;
    try {
      kept = os::read_private_file(file, 4096);
    } catch (const std::exception& e) {
      unusable = true;
      out.error = path_text(file) + " no se puede usar (" + e.what() + ")";
    }
    if (kept) {
      // Written by hand with a line end, it is still the same key.
      std::string text = *kept;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (is_secret_text(text)) {
        out.secret = text;
        out.error.clear();
        return out;
      }
      // A file that reads well but holds no valid key is replaced just like one that cannot be
      // read.
      unusable = true;
    }
    if (unusable) {
      // remove() takes away a link itself, never what it names.
      std::error_code ec;
      fs::remove(file, ec);
      if (ec) {
        out.error = path_text(file) + " no se puede usar ni borrar (" + ec.message() + ")";
        continue;
      }
    }
    std::string secret;
    try {
      secret = hex(os::random_bytes(PANEL_SECRET_BYTES));
    } catch (const std::exception& e) {
      out.error = e.what();
      return out;
    }
    // When this fails, the next round reads the file again and so can take up a key that another
    // copy has just written.
    std::string error = os::create_private_file(file, secret + "\n");
    if (error.empty()) {
      out.secret = secret;
      out.created = true;
      out.error.clear();
      return out;
    }
    out.error = "no se pudo crear " + path_text(file) + " (" + error + ")";
  }
  return out;
}

bool secret_matches(std::string_view given, std::string_view secret) {
  // An empty secret matches nothing, not even an empty key.
  if (secret.empty() || given.size() != secret.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered over the full length, without leaving at the first, so the time taken
  // does not tell how many leading characters were right.
  for (std::size_t i = 0; i < secret.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return diff == 0;
}

}  // namespace velarix::panel
