#pragma once
// URL helpers shared by the HTTP client, the Socket.IO link and the device drivers: pure text
// functions, the same on every platform.
#include <string>
#include <string_view>

namespace velarix::net {

// Each UTF-8 byte as "%XX" (upper-case hex), except ASCII letters, digits, "-", "_", ".", "~"
// and the characters of `also_keep`.
std::string percent_encode(std::string_view text, std::string_view also_keep = "");
// "%XX" back to its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);
// Standard base64 with padding (the user and password of a Basic authorization).
std::string base64(std::string_view data);

// True for a text that can be a URL scheme: a letter, then letters, digits, "+", "-" or ".".
bool is_url_scheme(std::string_view text);

// True when the URL begins with http:// or https:// in any letter case.
bool is_http_url(const std::string& url);

// A base URL taken apart: what comes before its query without the trailing "/" of its path,
// and its query with the "?" ("" when it has none); the fragment is dropped.
struct BaseUrl {
  std::string path_end;
  std::string query;
};
BaseUrl split_base_url(const std::string& url);

// `base` with `path` appended to its path: trailing "/" of the base path removed, the query of
// the base kept at the end, its fragment dropped. ("http://h/panel?site=3", "/api") gives
// "http://h/panel/api?site=3".
std::string join_url_path(const std::string& base, std::string_view path);

// `text` upper-cased letter by letter: schemes and methods compare this way.
std::string ascii_upper(std::string text);

// The scheme of a URL as the text before "://" ("" when there is none).
std::string scheme_of(const std::string& url);

// The URL as it may be shown to people (the log, the window, the messages), which often read a
// server's URL pasted with its credentials or a token in it: the password of its user
// information and the value of each parameter of its query and its fragment read "***" (a
// parameter without "=" is all value), names and the rest as they are; control characters
// escaped as one_line escapes them, and the whole bounded as one value of a log line.
// ("http://u:pw@h/p?token=abc&x", "http://u:***@h/p?token=***&***").
std::string display_url(std::string_view url);

}  // namespace velarix::net
