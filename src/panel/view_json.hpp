#pragma once
// The page's JSON for each snapshot. Texts from outside (a device's error, a log line) are cut
// to a bound and may hold invalid UTF-8, which the text of the reply shows as U+FFFD instead of
// failing the whole reply.
#include <cstddef>
#include <string>
#include <vector>

#include "panel/panel_source.hpp"
#include "util/json.hpp"

namespace velarix::panel {

// What one text of a snapshot may take of the page.
inline constexpr std::size_t PANEL_TEXT_MAX_BYTES = 2048;

Json status_json(const PanelStatus& status);
Json devices_json(const std::vector<DeviceView>& devices);
Json games_json(const std::vector<GameView>& games);
Json activity_json(const std::vector<ActivityEntry>& entries);
Json log_json(const std::vector<LogLine>& lines);
Json frame_json(const StripFrame& frame);

// The reply's text: compact, invalid UTF-8 replaced.
std::string json_text(const Json& value);

std::string base64(const std::vector<std::uint8_t>& bytes);

}  // namespace velarix::panel
