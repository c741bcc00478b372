/*
 * Takes URLs apart, escapes and decodes their text, and hides secrets before one is shown. No
 * state is kept between calls, so their order is free. Positions come from plain searches for
 * separators, without checking that the URL is well formed. Joining a path relies on
 * split_base_url, and display_url masks first, then escapes control characters and cuts the length
 * last.
 */
#include "net/url.hpp"

#include <algorithm>
#include <cctype>

#include "util/hex.hpp"
#include "util/log_text.hpp"

namespace velarix::net {

std::string ascii_upper(std::string text) {
  // Taking unsigned char matters: toupper is undefined for negative values, which bytes above 0x7F
  // would be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string scheme_of(const std::string& url) {
  auto pos = url.find("://");
  if (pos == std::string::npos) return {};
  return url.substr(0, pos);
}


std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The length test comes before the digit tests, so a "%" cut short at the end, as in "a%4", is
    // copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      // Skipping both digits means decoded output is not decoded again: "%2541" gives "%41", not
      // "A".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string base64(std::string_view data) {
  static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // Three bytes form 24 bits, read off as four 6-bit indexes.
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += {ALPHABET[v >> 18], ALPHABET[(v >> 12) & 63], ALPHABET[(v >> 6) & 63], ALPHABET[v & 63]};
  }
  // One byte left over: "M" (0x4D) gives indexes 19 and 16, hence "TQ==". When the length is a
  // multiple of three, neither branch runs.
  if (i + 1 == data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += {ALPHABET[v >> 18], ALPHABET[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out += {ALPHABET[v >> 18], ALPHABET[(v >> 12) & 63], ALPHABET[(v >> 6) & 63], '='};
  }
  return out;
}

std::string percent_encode(std::string_view text, std::string_view also_keep) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  // Worst case: each byte becomes three characters.
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    // A zero byte is escaped even if also_keep contains one.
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
  // The fragment goes first, so a "?" inside it is not mistaken for the query.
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

namespace {

// "a=1&b&c=" as "a=***&***&c=": names kept, every value hidden.
void append_masked_parameters(std::string& out, std::string_view parameters) {
  std::size_t begin = 0;
  for (;;) {
    std::size_t end = parameters.find('&', begin);
    std::string_view parameter = parameters.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) {
      if (!parameter.empty()) out += "***";
    } else {
      out += parameter.substr(0, equals + 1);
      // An empty value stays visibly empty, since there is nothing to hide.
      if (equals + 1 < parameter.size()) out += "***";
    }
    if (end == std::string_view::npos) return;
    out += '&';
    begin = end + 1;
  }
}

}  // namespace

std::string display_url(std::string_view url) {
  std::size_t scheme = url.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // Each min turns "not found" into the URL's length, so absent parts become empty ranges.
  std::size_t authority_end = std::min(url.find_first_of("/?#", start), url.size());
  std::size_t query = std::min(url.find_first_of("?#", authority_end), url.size());
  std::size_t fragment = std::min(url.find('#', query), url.size());

  std::string out;
  std::string_view authority = url.substr(start, authority_end - start);
  // The last "@" ends the user information, so "u:p@q@h" shows as "u:***@h" with no piece of the
  // password left.
  std::size_t at = authority.rfind('@');
  std::size_t colon = authority.find(':');
  if (at != std::string_view::npos && colon < at) {
    out += url.substr(0, start + colon + 1);
    out += "***";
    out += url.substr(start + at, query - start - at);
  } else {
    out += url.substr(0, query);
  }
  // If "#" comes before any "?", query equals fragment and this part is skipped.
  if (query < fragment) {
    out += '?';
    append_masked_parameters(out, url.substr(query + 1, fragment - query - 1));
  }
  if (fragment < url.size()) {
    out += '#';
    append_masked_parameters(out, url.substr(fragment + 1));
  }
  // Cutting comes last because escaping can lengthen the text.
  return cut_for_log(one_line(out));
}

}  // namespace velarix::net
