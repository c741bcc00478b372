#pragma once
// Tasmota's console over HTTP: several command lines become one Backlog command, sent
// percent-encoded on the "/cm" endpoint.
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "util/json.hpp"

namespace velarix::devices {

inline constexpr const char* TASMOTA_COMMAND_PATH = "/cm?cmnd=";

// One line comes back trimmed and otherwise untouched; several non-blank lines are trimmed
// and joined with "; " behind one "Backlog " (kept from the text when it already starts with
// one, in any letter case). Lines break at LF, CR, CR LF, VT, FF, 0x1C-0x1E, U+0085, U+2028
// and U+2029. An empty value (null, "", 0, false, [], {}) gives ""; another non-text fails.
std::string normalize_tasmota_command(const Json& cmnd);

// Every byte as "%XX" (upper-case hexadecimal) except ASCII letters, digits and "_.-~/".
std::string tasmota_percent_encode(std::string_view text);

// Basic credentials from an "auth" object whose "username" is not empty; the password is ""
// when missing or empty.
std::optional<net::BasicAuth> tasmota_auth(const Json& auth);

}  // namespace velarix::devices
