#include "net/url.hpp"

#include <algorithm>
#include <cctype>

namespace velarix::net {

std::string ascii_upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string scheme_of(const std::string& url) {
  auto pos = url.find("://");
  if (pos == std::string::npos) return {};
  return url.substr(0, pos);
}

std::string percent_encode(std::string_view text, std::string_view also_keep) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                c == '-' || c == '~' || (c != 0 && also_keep.find(static_cast<char>(c)) != std::string_view::npos);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

bool is_url_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

bool is_http_url(const std::string& url) {
  std::string s = ascii_upper(scheme_of(url));
  return s == "HTTP" || s == "HTTPS";
}

BaseUrl split_base_url(const std::string& url) {
  BaseUrl parts{url.substr(0, url.find('#')), ""};
  if (auto q = parts.path_end.find('?'); q != std::string::npos) {
    parts.query = parts.path_end.substr(q);
    parts.path_end.erase(q);
  }
  while (!parts.path_end.empty() && parts.path_end.back() == '/') parts.path_end.pop_back();
  return parts;
}

std::string join_url_path(const std::string& base, std::string_view path) {
  BaseUrl parts = split_base_url(base);
  return parts.path_end + std::string(path) + parts.query;
}

}  // namespace velarix::net
