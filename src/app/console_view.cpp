#include "app/console_view.hpp"

#include <cmath>

namespace velarix {

std::string status_text(bool connected) { return connected ? "conectado" : "desconectado"; }

std::string latency_text(std::optional<double> rtt_ms) {
  if (!rtt_ms) return "-";
  return std::to_string(static_cast<long long>(std::trunc(*rtt_ms))) + " ms";
}

std::string server_url_text(const std::string& url) {
  if (url.empty()) return "-";
  // A password in the URL (http://user:secret@host) is never shown or written to the log.
  auto scheme = url.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string::npos) return url;
  auto colon = authority.find(':');
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, start + colon + 1) + "***" + url.substr(start + at);
}

void ConsoleView::row(std::string& last, const std::string& caption, const std::string& value) {
  if (!show_rows_ || value == last) return;
  last = value;
  std::fprintf(out_, "%s %s\n", caption.c_str(), value.c_str());
  std::fflush(out_);
}

void ConsoleView::set_status(bool connected) { row(status_, "Estado:", status_text(connected)); }

void ConsoleView::set_quality(const std::string& quality, std::optional<double> rtt_ms) {
  row(quality_, "Calidad:", quality);
  row(latency_, "Latencia:", latency_text(rtt_ms));
}

void ConsoleView::set_server_url(const std::string& url) { row(server_, "Servidor:", server_url_text(url)); }

void ConsoleView::add_log(const std::string& msg) {
  std::fwrite(msg.data(), 1, msg.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

}  // namespace velarix
