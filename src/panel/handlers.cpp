/*
 * Decides the answer to each panel request. The server asks before_body while only the headers are
 * known, then passes the complete request to handle, which checks the Host and either serves a
 * page file or goes on to api. There the key and the origin are checked before the path is looked
 * at, and the three action paths continue to action. Inner functions return bare responses, and
 * the two public entry points add the security headers. Concurrent requests share the count of
 * running actions, which is atomic.
 */
#include "panel/handlers.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "os/files.hpp"
#include "panel/page_files.hpp"
#include "panel/panel_settings.hpp"
#include "panel/view_json.hpp"
#include "util/json_reader.hpp"
#include "util/log_text.hpp"
#include "util/path_text.hpp"

namespace velarix::panel {

namespace {

// The sizes are compared first because std::equal reads as far into b as a is long. The casts
// matter too: std::tolower is undefined for a negative char.
bool same_text_any_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> find_in(const HeaderList& list, std::string_view name) {
  for (const auto& [key, value] : list)
    if (same_text_any_case(key, name)) return value;
  return std::nullopt;
}

// Where the page may be loaded from: the loopback addresses and localhost, with its port.
bool names_this_page(std::string_view authority, int port) {
  // For port 8080 the suffix is ":8080", so "localhost:8080" leaves the host "localhost". The size
  // test refuses ":8080" alone, which has no host, and a name without the port does not match
  // either.
  std::string suffix(1, ':');
  suffix += std::to_string(port);
  if (authority.size() <= suffix.size() || authority.substr(authority.size() - suffix.size()) != suffix) return false;
  std::string_view host = authority.substr(0, authority.size() - suffix.size());
  return host == "127.0.0.1" || host == "[::1]" || same_text_any_case(host, "localhost");
}

// The response's own headers go after the common ones and replace none of them. As header()
// returns the first match, a name present in both reads as the common value.
HttpResponse with_security(HttpResponse response) {
  HeaderList headers = security_headers();
  headers.insert(headers.end(), response.headers.begin(), response.headers.end());
  response.headers = std::move(headers);
  return response;
}

HttpResponse json_reply(int status, const Json& body) {
  HttpResponse r;
  r.status = status;
  r.content_type = "application/json; charset=utf-8";
  r.body = json_text(body);
  return r;
}

HttpResponse error_reply(int status, const std::string& text) { return json_reply(status, Json{{"error", text}}); }

// A missing, unreadable or overflowing "desde" leaves 0, since from_chars writes nothing on
// failure. Digits before other text still count: "12abc" gives 12.
std::uint64_t after_value(const HttpRequest& request) {
  std::optional<std::string> text = request.query_value("desde");
  std::uint64_t value = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), value);
  return value;
}

bool is_json_body(const HttpRequest& request) {
  std::optional<std::string> type = request.header("Content-Type");
  if (!type) return false;
  std::string_view t = *type;
  // Parameters are cut off before comparing: "application/json ; charset=utf-8" becomes
  // "application/json " and then loses its space. Without a ";" find returns npos and the whole
  // text stays.
  t = t.substr(0, t.find(';'));
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return same_text_any_case(t, "application/json");
}

// The text member `name` of a small JSON object; nullopt when it is not there as text or is
// longer than `max_bytes`.
std::optional<std::string> text_member(const Json& body, const char* name, std::size_t max_bytes) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  // Taken by reference so that an oversized value is measured before it is copied.
  const std::string& value = it->get_ref<const std::string&>();
  if (value.size() > max_bytes) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const { return find_in(headers, name); }

// header() shows just the first match and so hides a repeated header. The checks on Host, the key
// and Content-Length count here first, so that a repeated one is refused instead of being judged
// by its first value.
std::size_t HttpRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return same_text_any_case(h.first, name); }));
}

// Unlike header names, query names must match in case; of repeated names the first wins.
std::optional<std::string> HttpRequest::query_value(std::string_view name) const {
  for (const auto& [key, value] : query)
    if (key == name) return value;
  return std::nullopt;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const { return find_in(headers, name); }

// The list is built on the first call and lives until the program ends, so the reference stays
// valid; with_security works on a copy.
const HeaderList& security_headers() {
  // Everything from the program itself; no inline script or style, no frame, no form posted
  // elsewhere. connect-src 'self' is what the page's fetches and its event stream need.
  static const HeaderList headers = {
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
       "base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Cache-Control", "no-store"},
  };
  return headers;
}

bool host_allowed(const HttpRequest& request, int port) {
  // The count must be exactly 1 before the dereference below: with no Host header there is no
  // value to read.
  if (request.header_count("Host") != 1) return false;
  return names_this_page(*request.header("Host"), port);
}

bool secret_given(const HttpRequest& request, std::string_view secret) {
  if (request.header_count(PANEL_SECRET_HEADER) != 1) return false;
  return secret_matches(*request.header(PANEL_SECRET_HEADER), secret);
}

bool same_origin(const HttpRequest& request, int port) {
  if (std::optional<std::string> origin = request.header("Origin")) {
    constexpr std::string_view scheme = "http://";
    if (origin->rfind(scheme, 0) != 0 || !names_this_page(std::string_view(*origin).substr(scheme.size()), port))
      return false;
  }
  if (std::optional<std::string> site = request.header("Sec-Fetch-Site"))
    if (*site != "same-origin" && *site != "none") return false;
  return true;
}

// source and hub are held by reference and must outlive this object.
PanelHandlers::PanelHandlers(PanelSource& source, LiveHub& hub, std::string secret, int port, std::size_t max_actions)
    : source_(source), hub_(hub), secret_(std::move(secret)), port_(port), max_actions_(max_actions) {}

// An empty result means that the body may be read, not that the request is accepted: Host, key and
// origin are judged later, in handle.
std::optional<HttpResponse> PanelHandlers::before_body(const HttpRequest& request, std::size_t max_body_bytes) const {
  // Read as it arrives, such a body could grow without end before any bound is checked.
  if (request.header_count("Transfer-Encoding") > 0)
    return with_security(error_reply(411, "Se necesita la longitud de la petición"));
  std::size_t lengths = request.header_count("Content-Length");
  if (lengths == 0) return std::nullopt;
  std::string text = *request.header("Content-Length");
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  // This test comes before the size test so that malformed text gives 400: "12abc" stops before
  // its end, and "-5" is invalid for an unsigned number. A run of digits too long for 64 bits is
  // well formed and passes on to the 413 below.
  if (lengths > 1 || text.empty() || error == std::errc::invalid_argument || end != text.data() + text.size())
    return with_security(error_reply(400, "Petición no válida"));
  if (error == std::errc::result_out_of_range || length > max_body_bytes)
    return with_security(error_reply(413, "Petición demasiado grande"));
  return std::nullopt;
}

HttpResponse PanelHandlers::handle(const HttpRequest& request) {
  // The Host is checked before anything else, so a request under a foreign name gets not even a
  // page file.
  if (!host_allowed(request, port_))
    return with_security(error_reply(421, "Esta página solo se abre como 127.0.0.1, [::1] o localhost con su puerto"));
  // HEAD takes the same path as GET, and its response is built with the body in place.
  bool read = request.method == "GET" || request.method == "HEAD";
  if (!read && request.method != "POST") {
    HttpResponse r = error_reply(405, "Método no permitido");
    r.headers.push_back({"Allow", "GET, HEAD, POST"});
    return with_security(std::move(r));
  }
  // api and what it calls leave the security headers out; they are added here, once for all their
  // returns.
  if (request.path.rfind("/api/", 0) == 0) return with_security(api(request));

  std::string name = request.path == "/" ? "index.html" : request.path.substr(1);
  std::optional<PageFile> file = request.path.empty() || request.path[0] != '/' ? std::nullopt : find_page_file(name);
  // Existence is decided before the method: a POST to an unknown name gives 404, and one to a page
  // file gives 405.
  if (!file) return with_security(error_reply(404, "No existe"));
  if (!read) {
    HttpResponse r = error_reply(405, "Método no permitido");
    r.headers.push_back({"Allow", "GET, HEAD"});
    return with_security(std::move(r));
  }
  HttpResponse r;
  r.content_type = std::string(page_content_type(name));
  r.body = std::string(file->bytes());
  return with_security(std::move(r));
}

HttpResponse PanelHandlers::api(const HttpRequest& request) {
  // With the key checked before the path, a caller without it gets the same 403 for known and
  // unknown API paths.
  if (!secret_given(request, secret_)) return error_reply(403, "Falta la clave del panel o no es la correcta");
  if (!same_origin(request, port_)) return error_reply(403, "Petición de otro origen rechazada");
  const std::string& path = request.path;
  bool post = request.method == "POST";
  bool is_action = path == "/api/dispositivos/probar" || path == "/api/dispositivos/leer" || path == "/api/servidor";
  // True when the method does not suit the path: a GET of an action, or a POST of anything else. A
  // POST to "/api/juegos" gives 405 and one to an unknown path 404. A new data path must be added
  // to this list as well as to the branches below, or a POST to it would answer 404.
  if (is_action != post) {
    if (!is_action && path != "/api/estado" && path != "/api/dispositivos" && path != "/api/juegos" &&
        path != "/api/actividad" && path != "/api/registro" && path != "/api/registro/archivo" &&
        path != "/api/tiras" && path != "/api/eventos")
      return error_reply(404, "No existe");
    HttpResponse r = error_reply(405, "Método no permitido");
    r.headers.push_back({"Allow", is_action ? "POST" : "GET, HEAD"});
    return r;
  }
  if (is_action) return action(request);

  if (path == "/api/estado") {
    Json status = status_json(source_.status());
    // The count of dropped events comes from the hub, so it is added to what the source reports.
    status["eventos_perdidos"] = hub_.dropped();
    return json_reply(200, status);
  }
  if (path == "/api/dispositivos") return json_reply(200, devices_json(source_.devices()));
  if (path == "/api/juegos") return json_reply(200, games_json(source_.games()));
  if (path == "/api/actividad") return json_reply(200, activity_json(source_.activity_since(after_value(request))));
  if (path == "/api/registro") return json_reply(200, log_json(source_.log_since(after_value(request))));
  if (path == "/api/registro/archivo") return log_file();
  if (path == "/api/tiras") {
    Json frames = Json::array();
    // This path ignores "desde" and asks for frames from 0.
    for (const StripFrame& frame : source_.frames_since(0)) frames.push_back(frame_json(frame));
    return json_reply(200, frames);
  }
  if (path == "/api/eventos") {
    // A null subscriber means that the hub takes no more listeners. Otherwise the response shares
    // ownership, which keeps the listener alive after this function returns; the body stays empty
    // because the events take its place.
    std::shared_ptr<LiveSubscriber> subscriber = hub_.subscribe();
    if (!subscriber) return error_reply(503, "Hay demasiadas páginas abiertas a la vez");
    HttpResponse r;
    r.content_type = "text/event-stream";
    r.stream = std::move(subscriber);
    return r;
  }
  // Reached by a GET or HEAD of an unknown path; a POST to one has already been answered above.
  return error_reply(404, "No existe");
}

HttpResponse PanelHandlers::action(const HttpRequest& request) {
  // A form posted from elsewhere can only be form data or plain text; JSON needs a script of
  // this page's own origin.
  if (!is_json_body(request)) return error_reply(415, "Se espera JSON");
  Json body;
  try {
    body = read_json(request.body, JsonLimits{4, PANEL_MAX_REQUEST_BYTES, 16});
  } catch (const std::exception&) {
    return error_reply(400, "Petición no válida");
  }
  if (!body.is_object()) return error_reply(400, "Petición no válida");

  // The members are checked before an action slot is taken, so a malformed request never uses one
  // up. Afterwards either url and instance are set or key is, depending on the path.
  std::optional<std::string> key, url, instance;
  if (request.path == "/api/servidor") {
    url = text_member(body, "url", PANEL_MAX_URL_BYTES);
    instance = text_member(body, "instancia", PANEL_MAX_INSTANCE_BYTES);
    if (!url || !instance) return error_reply(400, "Petición no válida");
  } else {
    // The device key shares the URL's limit of 2048 bytes.
    key = text_member(body, "clave", PANEL_MAX_URL_BYTES);
    if (!key) return error_reply(400, "Petición no válida");
  }

  // A device call can take seconds: a page cannot tie up every server thread with them.
  if (actions_running_.fetch_add(1) >= max_actions_) {
    // fetch_add returns the count before this request. With a limit of 2, the first two see 0 and
    // 1 and go on; a third sees 2 and takes its own increment back here, as Release does not exist
    // yet.
    actions_running_.fetch_sub(1);
    return error_reply(429, "Hay otra acción en curso; inténtelo de nuevo en un momento");
  }
  // Created only once the slot is held, so the count goes down exactly once, whether the function
  // returns or an exception leaves it.
  struct Release {
    std::atomic<std::size_t>& n;
    ~Release() { n.fetch_sub(1); }
  } release{actions_running_};
  ActionResult result;
  try {
    // The dereferences rely on this being the same path test as the one that filled the optionals.
    // api passes on just three paths, so the last branch is "/api/dispositivos/leer".
    if (request.path == "/api/servidor")
      result = source_.change_server(*url, *instance);
    else if (request.path == "/api/dispositivos/probar")
      result = source_.probe_device(*key);
    else
      result = source_.read_device(*key);
  } catch (const std::exception& e) {
    // A failed action is still answered with status 200: the page learns of it from "ok": false
    // and the text. Error statuses are kept for requests that were not carried out.
    result = {false, e.what()};
  }
  return json_reply(200, Json{{"ok", result.ok}, {"texto", cut_for_log(result.text, PANEL_TEXT_MAX_BYTES)}});
}

HttpResponse PanelHandlers::log_file() {
  // The path comes from the program's own status and never from the request, so a caller cannot
  // choose which file is read.
  std::string path = source_.status().log_file;
  if (path.empty()) return error_reply(404, "El conector no escribe archivo de registro");
  HttpResponse r;
  try {
    r.body = os::read_regular_file(path_from_text(path), PANEL_MAX_LOG_DOWNLOAD_BYTES);
  } catch (const std::exception& e) {
    return error_reply(500, std::string("No se pudo leer el registro: ") + e.what());
  }
  // A body of exactly 16777216 bytes is sent; a larger one is answered with an error.
  if (r.body.size() > PANEL_MAX_LOG_DOWNLOAD_BYTES) return error_reply(500, "El registro es demasiado grande");
  r.content_type = "text/plain; charset=utf-8";
  r.headers.push_back({"Content-Disposition", "attachment; filename=\"connector.log\""});
  return r;
}

}  // namespace velarix::panel
