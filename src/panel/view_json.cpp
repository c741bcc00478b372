/*
 * Turns the application's snapshots into the JSON that the page reads, under Spanish keys. Strings
 * pass through one length cut, missing measurements become null, and long lists keep only their
 * newest end. Frames carry their colours as base64 text. Invalid UTF-8 stays in the Json values
 * built here and is replaced only when json_text() writes them out, so replies have to go through
 * that function.
 */
#include "panel/view_json.hpp"

#include <algorithm>

#include "panel/recent.hpp"
#include "util/log_text.hpp"

namespace velarix::panel {

namespace {

std::string text(const std::string& value) { return cut_for_log(value, PANEL_TEXT_MAX_BYTES); }

// Null tells the page "not measured yet", which a plain 0 could not.
Json optional_number(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

Json status_json(const PanelStatus& s) {
  return Json{{"conexion", text(s.connection)},     {"servidor", text(s.server_url)},
              {"latencia_ms", optional_number(s.latency_ms)}, {"calidad", text(s.quality)},
              {"instancia", text(s.instance_id)},   {"version", text(s.version)},
              {"en_marcha_s", s.running_sec},       {"configuracion", text(s.settings_file)},
              {"registro", text(s.log_file)}};
}

Json devices_json(const std::vector<DeviceView>& devices) {
  Json out = Json::array();
  for (const DeviceView& d : devices) {
    Json segments = Json::array();
    for (const SegmentView& s : d.segments)
      segments.push_back({{"segmento", s.segment},
                          {"efecto", text(s.effect_id)},
                          {"nombre", text(s.effect_name)},
                          {"juego", text(s.game)}});
    // "responde" has three states: null for a device not asked yet, otherwise true or false from
    // the last read.
    out.push_back({{"clave", text(d.key)},
                   {"id", text(d.id)},
                   {"url", text(d.url)},
                   {"responde", d.answers ? Json(*d.answers) : Json(nullptr)},
                   {"leido", d.checked_at},
                   {"ida_y_vuelta_ms", optional_number(d.round_trip_ms)},
                   {"error", text(d.error)},
                   {"segmentos", std::move(segments)}});
  }
  return out;
}

Json games_json(const std::vector<GameView>& games) {
  Json out = Json::array();
  for (const GameView& g : games)
    out.push_back({{"juego", text(g.game)},
                   {"activo", g.active},
                   {"objetivo", g.target},
                   {"actual", g.current},
                   {"dispositivo", text(g.device)},
                   {"segmento", g.segment}});
  return out;
}

Json activity_json(const std::vector<ActivityEntry>& entries) {
  Json out = Json::array();
  // The newest are the ones worth showing, whatever the source hands over.
  std::size_t from = entries.size() > PANEL_ACTIVITY_KEPT ? entries.size() - PANEL_ACTIVITY_KEPT : 0;
  // Entries arrive oldest first, so the tail is the newest part: with 620 entries `from` is 120
  // and the last 500 go out in order. Comparing before subtracting matters because the sizes are
  // unsigned and a short list would wrap around.
  for (std::size_t i = from; i < entries.size(); ++i) {
    const ActivityEntry& e = entries[i];
    out.push_back({{"n", e.seq},
                   {"hora", e.time},
                   {"accion", text(e.action)},
                   {"dispositivo", text(e.device)},
                   {"duracion_ms", e.duration_ms},
                   {"ok", e.ok},
                   {"error", text(e.error)}});
  }
  return out;
}

Json log_json(const std::vector<LogLine>& lines) {
  Json out = Json::array();
  // The same tail rule as for the activity: 1200 lines start at index 200.
  std::size_t from = lines.size() > PANEL_LOG_LINES_KEPT ? lines.size() - PANEL_LOG_LINES_KEPT : 0;
  for (std::size_t i = from; i < lines.size(); ++i) out.push_back({{"n", lines[i].seq}, {"texto", text(lines[i].text)}});
  return out;
}

Json frame_json(const StripFrame& f) {
  std::vector<std::uint8_t> rgb = f.rgb;
  // Rounds down to whole LEDs, so the resize can only shrink the copy. The largest frame is 4096 *
  // 3 = 12288 bytes, or 16384 base64 characters, and a length divisible by three never needs
  // padding.
  rgb.resize(std::min(rgb.size() / 3, PANEL_MAX_LEDS) * 3);
  return {{"clave", text(f.device)}, {"segmento", f.segment}, {"v", f.version}, {"rgb", base64(rgb)}};
}

// The replace handler is what keeps dump() from throwing on invalid UTF-8, which is its default.
// The -1 asks for a single line without indentation.
std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string base64(const std::vector<std::uint8_t>& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Bytes 77, 97, 110 join into 0x4D616E, whose 6-bit parts 19, 22, 5, 46 give "TWFu". Writing the
  // test as i + 3 avoids subtracting from an unsigned size below three.
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes remain, placed at the high end with zero bits after them. The byte 77 alone
    // gives "TQ==", and 77, 97 give "TWE=".
    unsigned v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace velarix::panel
