#pragma once
// A log line is one line: texts from outside (an action name, a device id, a device's error)
// must not be able to break it and forge lines of their own.
#include <string>
#include <string_view>

namespace velarix {

// Line breaks, tabs and other control characters (C0, DEL, C1, U+2028, U+2029) written as
// escapes: "\n", "\r", "\t", "\xNN", "\u2028". Everything else, invalid UTF-8 included, is kept.
std::string one_line(std::string_view text);

}  // namespace velarix
