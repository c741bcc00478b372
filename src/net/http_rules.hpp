#pragma once
// The rules every HTTP implementation keeps, whatever library carries the bytes: which
// requests are refused before any socket opens, the bound on a time-out, and credentials kept
// out of error texts.
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace velarix::net {

// How often a running call looks at its cancel flag: the bound on how long shutdown waits
// for a long poll to let go.
inline constexpr int CANCEL_POLL_MS = 100;
inline constexpr long MAX_REDIRECTS = 5;

// Refuses, by throwing Error, a URL that is not http or https, a method that is not an HTTP
// token and a call whose cancel flag is already set; returns the method upper-cased.
std::string checked_method(const Request& request);

// The call's time-out in milliseconds: a small positive number; anything else (NaN, huge) is
// bounded to a day.
long timeout_ms(double timeout_sec);

// `text` with the request's credentials (from the URL or the basic authentication) replaced by
// "***".
std::string redact(std::string text, const Request& request);

// A failure's summary and its detail, as libcurl gives them, said once: the detail often ends
// with the summary again ("...: Couldn't connect to server"), and the time a failed connection
// took ("after 3 ms") differs on every attempt, which would keep the same failure from folding
// into one line of the log.
std::string failure_text(std::string_view summary, std::string_view detail);

}  // namespace velarix::net
