#pragma once
// UTF-8 inside the program, UTF-16 at every Windows call; and what a Windows error code means in
// the words the C library uses, so that a failure reads the same on both systems.
#include <windows.h>

#include <string>
#include <string_view>

namespace velarix::os::windows {

// Invalid sequences become U+FFFD either way: a name that cannot be spelled is still shown.
std::string utf8_from_wide(std::wstring_view text);
std::wstring wide_from_utf8(std::string_view text);

// The errno value closest to a Windows error code, for callers that report std::strerror(errno)
// (EIO for one that has no better match).
int errno_from_win32(DWORD error);

// The value of an environment variable, read as UTF-16; empty when unset.
std::wstring environment_variable(const wchar_t* name);

}  // namespace velarix::os::windows
