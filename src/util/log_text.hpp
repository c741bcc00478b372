#pragma once
// A log line is one line: texts from outside (an action name, a device id, a device's error)
// must not be able to break it and forge lines of their own, nor make it long. A 1 MiB
// segment id logged in full on every pass would cost megabytes of standard error a second and
// keep the window busy appending it.
#include <cstddef>
#include <string>
#include <string_view>

namespace velarix {

// What one value from outside may take of a log line.
inline constexpr std::size_t LOG_VALUE_MAX_BYTES = 256;
// What a whole log line may take, whatever its callers did: the last bound, at the sink. With
// the window's 10,000 lines it bounds the log box to about 20 MB.
inline constexpr std::size_t LOG_LINE_MAX_BYTES = 2048;

// Line breaks, tabs and other control characters (C0, DEL, C1, U+2028, U+2029) written as
// escapes: "\n", "\r", "\t", "\xNN", "\u2028". Everything else, invalid UTF-8 included, is kept.
std::string one_line(std::string_view text);

// `text` unchanged when it has at most `max_bytes` bytes; otherwise its beginning, at most
// `max_bytes` bytes and never ending inside a UTF-8 sequence, followed by the mark
// "... (<total> bytes)".
std::string cut_for_log(std::string_view text, std::size_t max_bytes = LOG_VALUE_MAX_BYTES);

}  // namespace velarix
